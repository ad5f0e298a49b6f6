// The korvanta command: exit statuses, messages and its subcommands.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "test_support.h"

#ifdef KV_CLI_PATH

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

Result RunCli(const kvtest::TempDir& dir, const std::string& args) {
  const std::string errFile = dir / "stderr.txt";
  const std::string cmd = std::string(KV_CLI_PATH) + " " + args + " 2>'" + errFile + "'";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  const auto e = kvtest::ReadFile(errFile);
  r.err.assign(e.begin(), e.end());
  std::remove(errFile.c_str());
  return r;
}

}  // namespace

TEST(Cli, CompressDecompressInfoThumbnail) {
  kvtest::TempDir dir;
  const auto bmp = kvtest::MakeBmp(1000, 1000, 8);
  kvtest::WriteFile(dir / "in.bmp", bmp);
  Result r = RunCli(dir, "compress " + (dir / "in.bmp") + " " + (dir / "c.cmp") + " --threads 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("lossless: all 9 tile blocks are exact"), std::string::npos) << r.out;
  r = RunCli(dir, "decompress " + (dir / "c.cmp") + " " + (dir / "out.bmp"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = kvtest::ReadFile(dir / "out.bmp");
  out.resize(out.size() - 2);
  EXPECT_EQ(out, bmp);

  r = RunCli(dir, "info --json " + (dir / "c.cmp"));
  ASSERT_EQ(r.status, 0);
  for (const char* field : {"\"width\":1000", "\"tile_count\":9", "\"thumbnail\":true", "\"thumb_width\":32",
                            "\"source_format\":\"BMP\""})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << " in " << r.out;

  r = RunCli(dir, "thumbnail " + (dir / "c.cmp") + " " + (dir / "t.bmp"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto t = kvtest::ReadFile(dir / "t.bmp");
  ASSERT_EQ(t.size(), 1078u + 32 * 32);
  EXPECT_EQ(kvtest::GetLE32(t, 18), 32u);
}

TEST(Cli, MemoryFormRoundTrip) {
  kvtest::TempDir dir;
  const auto raw = kvtest::MakeRaster(333, 222, 3);
  kvtest::WriteFile(dir / "in.raw", raw);
  Result r = RunCli(dir, "mem-compress --width 333 --height 222 --bands 3 " + (dir / "in.raw") + " " + (dir / "s.kvm"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunCli(dir, "mem-decompress " + (dir / "s.kvm") + " " + (dir / "out.raw"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kvtest::ReadFile(dir / "out.raw"), raw);
  r = RunCli(dir, "mem-compress --width 333 --height 223 --bands 3 " + (dir / "in.raw") + " " + (dir / "s2.kvm"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in.raw"), std::string::npos);
}

TEST(Cli, FailuresAndUsage) {
  kvtest::TempDir dir;
  std::vector<uint8_t> junk(20, 1);
  junk[0] = 'B';
  junk[1] = 'M';
  kvtest::WriteFile(dir / "junk.bmp", junk);
  kvtest::WriteFile(dir / "keep.cmp", std::vector<uint8_t>{'k'});
  struct Case {
    std::string args;
    int status;
    const char* stdoutText;  // the system's own text, when there is one
  } cases[] = {
      {"compress " + (dir / "junk.bmp") + " " + (dir / "keep.cmp"), 1, "读BMP文件信息头出错!"},
      {"compress " + (dir / "junk.bmp") + " " + (dir / "keep.cmp") + " --kind bmp", 1, "读BMP文件信息头出错!"},
      {"compress " + (dir / "nothere.bmp") + " " + (dir / "x.cmp"), 1, nullptr},
      {"decompress " + (dir / "junk.bmp") + " " + (dir / "keep.cmp"), 1, nullptr},
      {"thumbnail " + (dir / "junk.bmp") + " " + (dir / "t.bmp"), 1, nullptr},
      {"compress onlyone", 2, nullptr},
      {"frobnicate a b", 2, nullptr},
      {"compress a b --ratio", 2, nullptr},
      {"compress a b --ratio 2 --quality 3", 2, nullptr},
      {"compress a b --kind gif", 2, nullptr},
      {"", 2, nullptr},
  };
  for (const Case& c : cases) {
    const Result r = RunCli(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_FALSE(r.err.empty()) << c.args;
    if (c.stdoutText) {
      EXPECT_NE(r.out.find(c.stdoutText), std::string::npos) << c.args << ": " << r.out;
    }
  }
  EXPECT_EQ(kvtest::ReadFile(dir / "keep.cmp"), std::vector<uint8_t>{'k'});
  EXPECT_EQ(RunCli(dir, "--version").status, 0);
  EXPECT_NE(RunCli(dir, "--help").out.find("mem-compress"), std::string::npos);
}

#endif
