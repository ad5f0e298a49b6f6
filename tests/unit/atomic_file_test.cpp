// The atomic output file, with unnamed and with named temporaries, and the target errors of the file forms.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "codec/atomic_file.h"
#include "korvanta/korvanta.h"
#include "test_support.h"

namespace {

using korvanta::AtomicOutputFile;

const std::vector<uint8_t> kData = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a'};

bool WriteThrough(AtomicOutputFile& out, const std::string& target, bool unnamed) {
  return out.Open(target.c_str(), unnamed) && std::fwrite(kData.data(), 1, kData.size(), out.file()) == kData.size() &&
         out.Commit();
}

class AtomicFile : public ::testing::TestWithParam<bool> {};

// Replacing a file: the contents change at once, the mode stays, nothing else is left in the folder.
TEST_P(AtomicFile, ReplacesKeepingTheMode) {
  kvtest::TempDir dir;
  for (const size_t length : {size_t(3), size_t(255)}) {
    const std::string target = dir / std::string(length, 'f');
    kvtest::WriteFile(target, {'o', 'l', 'd'});
    chmod(target.c_str(), 0640);
    AtomicOutputFile out;
    ASSERT_TRUE(WriteThrough(out, target, GetParam())) << length << ": " << std::strerror(out.error());
    EXPECT_EQ(kvtest::ReadFile(target), kData);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
    EXPECT_EQ(dir.List(), std::vector<std::string>{std::string(length, 'f')});
    std::remove(target.c_str());
  }
}

// An uncommitted or discarded file leaves the target as it was and no temporary behind.
TEST_P(AtomicFile, DiscardLeavesNothing) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "t", {'o', 'l', 'd'});
  {
    AtomicOutputFile out;
    ASSERT_TRUE(out.Open((dir / "t").c_str(), GetParam()));
    std::fwrite(kData.data(), 1, kData.size(), out.file());
    std::fflush(out.file());
  }
  AtomicOutputFile out;
  ASSERT_TRUE(out.Open((dir / "new").c_str(), GetParam()));
  out.Discard();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
  EXPECT_EQ(kvtest::ReadFile(dir / "t"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// Syncing in the background while chunks are written out of order (as a bottom-up image is): a committed
// file holds every byte; an abandoned one leaves the old file and no temporary.
TEST_P(AtomicFile, SyncsInBackgroundWhileWriting) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  const size_t chunk = 70000, chunks = 9;
  std::vector<uint8_t> expected(chunk * chunks);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i * 7 + i / 251);
  for (const bool commit : {true, false}) {
    kvtest::WriteFile(dir / "t", old);
    {
      AtomicOutputFile out;
      ASSERT_TRUE(out.Open((dir / "t").c_str(), GetParam()));
      for (size_t c = chunks; c-- > 0;) {
        ASSERT_EQ(std::fseek(out.file(), long(c * chunk), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(expected.data() + c * chunk, 1, chunk, out.file()), chunk);
        out.SyncInBackground();
      }
      if (commit) {
        ASSERT_TRUE(out.Commit()) << std::strerror(out.error());
      }
    }
    EXPECT_EQ(kvtest::ReadFile(dir / "t"), commit ? expected : old) << commit;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"t"}) << commit;
  }
}

// A symbolic link as target: its file gets the data (a missing one is created), the link stays.
TEST_P(AtomicFile, WritesThroughSymlinks) {
  kvtest::TempDir dir;
  mkdir((dir / "sub").c_str(), 0755);
  kvtest::WriteFile(dir / "sub/real", {'o'});
  ASSERT_EQ(symlink("sub/real", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("link", (dir / "chain").c_str()), 0);
  ASSERT_EQ(symlink("sub/absent", (dir / "dangling").c_str()), 0);
  for (const char* name : {"link", "chain", "dangling"}) {
    AtomicOutputFile out;
    ASSERT_TRUE(WriteThrough(out, dir / name, GetParam())) << name;
    struct stat st;
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(kvtest::ReadFile(dir / "sub/real"), kData);
  EXPECT_EQ(kvtest::ReadFile(dir / "sub/absent"), kData);
  EXPECT_EQ(kvtest::ReadFile(dir / "chain"), kData);
}

INSTANTIATE_TEST_SUITE_P(Temporaries, AtomicFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Unnamed" : "Named"; });

// RemoveTemporaries takes this process's named temporaries for a target, and nothing else.
TEST(AtomicFileSignals, RemoveTemporariesTakesOnlyOurs) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "out", {'o'});
  kvtest::WriteFile(dir / "out.kvtmp-1-00000000", {'x'});  // another process's
  kvtest::WriteFile(dir / "other", {'x'});
  AtomicOutputFile a, b;
  ASSERT_TRUE(a.Open((dir / "out").c_str(), false));
  ASSERT_TRUE(b.Open((dir / "out").c_str(), false));
  EXPECT_EQ(dir.List().size(), 5u);
  AtomicOutputFile::RemoveTemporaries((dir / "out").c_str());
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"other", "out", "out.kvtmp-1-00000000"}));
}

// The file forms tell which errors were the target's; the classic forms report the failure as before.
TEST(AtomicFileErrors, FileFormsReportTargetErrors) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "in.bmp", kvtest::MakeBmp(64, 48, 8));
  mkdir((dir / "folder").c_str(), 0755);
  const bool device = mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  struct Case {
    std::string target;
    int error;
  } cases[] = {
      {dir / "missing/out.cmp", ENOENT},
      {dir / "folder", EISDIR},
      {dir / std::string(256, 'n'), ENAMETOOLONG},
      {dir / "full", ENOSPC},
      {dir / "ok.cmp", 0},
  };
  for (const Case& c : cases) {
    if (!device && c.error == ENOSPC) continue;
    int32_t targetError = -1;
    KorvantaOptions o{};
    o.threads = 1;
    o.targetError = &targetError;
    const int32_t r =
        KorvantaCompressImageFileEx((dir / "in.bmp").c_str(), c.target.c_str(), 1.0f, 0, KORVANTA_KIND_BMP, &o, nullptr);
    EXPECT_EQ(r, c.error ? 0 : 1) << c.target;
    EXPECT_EQ(targetError, c.error) << c.target;
    EXPECT_EQ(CompressImageFile((dir / "in.bmp").c_str(), c.target.c_str(), 1.0f, 0, KORVANTA_KIND_BMP), c.error ? 0 : 1)
        << c.target;
  }
  // A damaged input is not the target's fault.
  kvtest::WriteFile(dir / "bad.cmp", {'x', 'y'});
  int32_t targetError = -1;
  KorvantaOptions o{};
  o.targetError = &targetError;
  EXPECT_EQ(KorvantaDecompressImageFileEx((dir / "bad.cmp").c_str(), (dir / "o.bmp").c_str(), &o), 0);
  EXPECT_EQ(targetError, 0);
}

}  // namespace
