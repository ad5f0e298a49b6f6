// The korvanta command: exit statuses, messages and its subcommands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "test_support.h"

#ifdef KV_CLI_PATH

namespace {

using Result = kvtest::ShellResult;

// Runs the command with args (shell words) in folder cwd, or in the current folder when cwd is empty.
Result RunCli(const kvtest::TempDir& dir, const std::string& args, const std::string& cwd = "") {
  // Quoting cwd keeps a path with spaces in one word, and "&&" keeps the command from running in
  // the wrong folder when cd fails. The words in args are not quoted here, so the shell splits
  // them: a path pasted into args must hold no spaces or shell characters.
  const std::string cd = cwd.empty() ? "" : "cd '" + cwd + "' && ";
  return kvtest::Shell(dir, cd + std::string(KV_CLI_PATH) + " " + args);
}


// Starts the command with args; its standard output and error go to log.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  // The argument array is built before the fork, so the child only has to open, redirect and exec.
  // It holds pointers into args, not copies; the const_casts are needed because execv takes char*
  // elements, though it does not change the strings.
  std::vector<char*> argv{const_cast<char*>(KV_CLI_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Append mode lets several runs share one log, as the signal test does, without the later run
    // overwriting what the earlier one wrote.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      // The descriptor fd itself stays open across execv, so the running command also holds the
      // log open. A test that watches a folder with HoldsFileIn must therefore keep its log in
      // another folder.
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(KV_CLI_PATH, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the flushing of stdio
    // buffers that the child copied from the test process; 127 is the shell's usual status for a
    // command that could not be run.
    _exit(127);
  }
  return pid;
}

// Gives the raw wait status, to be taken apart with WIFEXITED, WIFSIGNALED and their partners. A
// failed wait gives -1, for which neither of those two holds, so the callers' checks fail as they
// should. The wait also reaps the child, so a pid can be waited for once.
int WaitStatus(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, 0) == pid ? st : -1;
}

// True when process pid holds a file open in folder (other than the file named skip).
bool HoldsFileIn(pid_t pid, const std::string& folder, const std::string& skip) {
  // Starts after the three standard streams. Descriptors from 64 upwards are not looked at, which
  // is enough for a command that opens a handful of files.
  for (int fd = 3; fd < 64; ++fd) {
    char link[4096];
    const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink does not terminate the text, so the string below is built from the returned length.
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    // An unused descriptor, or a process that has already ended, makes readlink fail; that counts
    // as nothing held.
    if (n <= 0) continue;
    const std::string target(link, size_t(n));
    // The slash is part of the comparison, so folder "/t/a" does not match "/t/ab/x". An unnamed
    // temporary matches too, because Linux shows it as a path in its folder with " (deleted)" at
    // the end. The folder has to be given without a closing slash.
    if (target.compare(0, folder.size() + 1, folder + "/") == 0 && target != skip) return true;
  }
  return false;
}

// A private full device (reads give zeros, writes fail with ENOSPC); false when nodes cannot be made.
bool MakeFullDevice(const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Inputs for every writing subcommand: a BMP, its .cmp, a raw raster and its memory stream.
struct Fixture {
  kvtest::TempDir dir;
  std::string rawSize;  // the raster's mem-compress options
  // bmp and raw are the generated inputs; cmp and stream are what the command made from them, kept
  // as the reference for later runs with other kinds of target.
  std::vector<uint8_t> bmp, cmp, raw, stream;
  explicit Fixture(uint32_t width = 120, uint32_t height = 90) {
    bmp = kvtest::MakeBmp(width, height, 24);
    // The raster differs in size from the BMP: 120 x 90 gives 70 x 50. The subtraction is
    // unsigned, so width must be above 50 and height above 40 or the sizes wrap.
    raw = kvtest::MakeRaster(width - 50, height - 40, 1);
    // The closing space matters, because callers append the input path directly.
    rawSize = "--width " + std::to_string(width - 50) + " --height " + std::to_string(height - 40) + " --bands 1 ";
    kvtest::WriteFile(dir / "in.bmp", bmp);
    kvtest::WriteFile(dir / "in.raw", raw);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // setup is recorded here and the test goes on to fail later as well.
    Result r = RunCli(dir, "compress -q " + (dir / "in.bmp") + " " + (dir / "in.cmp"));
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunCli(dir, "mem-compress -q " + rawSize + (dir / "in.raw") + " " + (dir / "in.kvm"));
    EXPECT_EQ(r.status, 0) << r.err;
    cmp = kvtest::ReadFile(dir / "in.cmp");
    stream = kvtest::ReadFile(dir / "in.kvm");
  }
};

// One writing subcommand: its arguments before the output, and what it writes there.
struct Writer {
  const char* name;
  // Ends with the input path; a test appends a space and its own output path.
  std::string args;
  std::vector<uint8_t> expected;
};

// The returned arguments name files in the fixture's folder, so the fixture must outlive the list.
// The expected bytes for decompress come from a run of the command itself, because a decoded BMP
// need not equal the source file byte for byte.
std::vector<Writer> Writers(const Fixture& f) {
  const std::string probe = f.dir / "probe.bmp";
  EXPECT_EQ(RunCli(f.dir, "decompress -q " + (f.dir / "in.cmp") + " " + probe).status, 0);
  const std::vector<uint8_t> decoded = kvtest::ReadFile(probe);
  // The probe goes away again so that tests comparing folder listings see only the fixture's own
  // files.
  std::remove(probe.c_str());
  return {
      {"compress", "compress -q " + (f.dir / "in.bmp"), f.cmp},
      {"decompress", "decompress -q " + (f.dir / "in.cmp"), decoded},
      {"mem-compress", "mem-compress -q " + f.rawSize + (f.dir / "in.raw"), f.stream},
      {"mem-decompress", "mem-decompress -q " + (f.dir / "in.kvm"), f.raw},
  };
}

}  // namespace

// Takes one image through four subcommands, each reading the file that compress wrote. No ratio or
// quality is given, and the report must then say that every tile is exact.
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
  // The decoded BMP is two bytes longer than the generated one. They are cut off before the
  // comparison, which then covers the headers, palette and pixels.
  out.resize(out.size() - 2);
  EXPECT_EQ(out, bmp);

  r = RunCli(dir, "info --json " + (dir / "c.cmp"));
  ASSERT_EQ(r.status, 0);
  // The fields are searched for as plain text, so the compact spelling without a space after the
  // colon is part of what is checked.
  for (const char* field : {"\"width\":1000", "\"tile_count\":9", "\"thumbnail\":true", "\"thumb_width\":32",
                            "\"source_format\":\"BMP\""})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << " in " << r.out;

  r = RunCli(dir, "thumbnail " + (dir / "c.cmp") + " " + (dir / "t.bmp"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto t = kvtest::ReadFile(dir / "t.bmp");
  // 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes make 1078. The
  // pixels follow at one byte each; a row of 32 is already a multiple of 4 and needs no padding,
  // so the total is 2102.
  ASSERT_EQ(t.size(), 1078u + 32 * 32);
  // Offset 18 is the width field of a BMP's info header.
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
  // One row more than the file holds: 333 x 223 x 3 asks for 222,777 bytes where the raster has
  // 221,778. The options are well formed and only the file contradicts them, so the status is 1,
  // not the 2 of a usage error, and the message names the input.
  r = RunCli(dir, "mem-compress --width 333 --height 223 --bands 3 " + (dir / "in.raw") + " " + (dir / "s2.kvm"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in.raw"), std::string::npos);
}

TEST(Cli, FailuresAndUsage) {
  kvtest::TempDir dir;
  // Twenty bytes that start with "BM" get past the signature and the 14-byte file header but end 6
  // bytes into the 40-byte info header, which leads to the message about that header.
  std::vector<uint8_t> junk(20, 1);
  junk[0] = 'B';
  junk[1] = 'M';
  kvtest::WriteFile(dir / "junk.bmp", junk);
  // An output that already exists, to show that a failed run does not touch it.
  kvtest::WriteFile(dir / "keep.cmp", std::vector<uint8_t>{'k'});
  // Status 1 stands for a run that failed and 2 for a command line that was refused. The paths a
  // and b need not exist in the usage cases, as those are refused for their form.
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
    // Standard error must say something in every case, also where the system's own text goes to
    // standard output.
    EXPECT_FALSE(r.err.empty()) << c.args;
    if (c.stdoutText) {
      EXPECT_NE(r.out.find(c.stdoutText), std::string::npos) << c.args << ": " << r.out;
    }
  }
  // Three of the cases above named this file as their output, and its single byte must have
  // outlived them all.
  EXPECT_EQ(kvtest::ReadFile(dir / "keep.cmp"), std::vector<uint8_t>{'k'});
  EXPECT_EQ(RunCli(dir, "--version").status, 0);
  EXPECT_NE(RunCli(dir, "--help").out.find("mem-compress"), std::string::npos);
}

TEST(Cli, SettingsAndOptionsAreChecked) {
  Fixture f;
  const std::string in = f.dir / "in.bmp", out = f.dir / "out.cmp";
  const std::string mem = "mem-compress " + f.rawSize + (f.dir / "in.raw") + " " + out;
  // The ratio cases include nan, which is neither below nor above 1: a check that merely refuses
  // values below 1 would let it through. A fraction is fine for the ratio (2.5) but not for the
  // quality (5.5), which is a whole number.
  struct Case {
    std::string args;
    int status;
    const char* message;  // part of the usage error
  } cases[] = {
      {"compress " + in + " " + out + " --ratio 0.5", 2, "at least 1"},
      {"compress " + in + " " + out + " --ratio 0", 2, "at least 1"},
      {"compress " + in + " " + out + " --ratio -1", 2, "at least 1"},
      {"compress " + in + " " + out + " --ratio 1e-40", 2, "at least 1"},
      {"compress " + in + " " + out + " --ratio 1e300", 2, "at least 1"},  // beyond a float
      {"compress " + in + " " + out + " --ratio nan", 2, "at least 1"},
      {"compress " + in + " " + out + " --ratio inf", 2, "at least 1"},
      {"compress " + in + " " + out + " --ratio 3x", 2, "at least 1"},
      {"compress " + in + " " + out + " --quality 0", 2, "from 1 to 10"},
      {"compress " + in + " " + out + " --quality 11", 2, "from 1 to 10"},
      {"compress " + in + " " + out + " --quality -5", 2, "from 1 to 10"},
      {"compress " + in + " " + out + " --quality 5.5", 2, "from 1 to 10"},
      {mem + " --ratio 1e300", 2, "at least 1"},
      {mem + " --quality 11", 2, "from 1 to 10"},
      {"compress " + in + " " + out + " --threads 2000", 2, "0 to 1024"},
      {"decompress " + (f.dir / "in.cmp") + " " + out + " --ratio 5", 2, "decompress does not take --ratio"},
      {"compress " + in + " " + out + " --json", 2, "compress does not take --json"},
      {"mem-decompress " + (f.dir / "in.kvm") + " " + out + " --kind bmp", 2, "does not take --kind"},
      {"info " + (f.dir / "in.cmp") + " --force", 2, "info does not take --force"},
      {"thumbnail " + (f.dir / "in.cmp") + " " + out + " --quality 3", 2, "does not take --quality"},
      {"compress " + in + " " + out + " --bogus", 2, "unknown option --bogus"},
      // Accepted settings, the edges included.
      {"compress " + in + " " + out + " --ratio 1", 0, nullptr},
      {"compress " + in + " " + out + " --ratio 1e30", 0, nullptr},
      {"compress " + in + " " + out + " --ratio 2.5", 0, nullptr},
      {"compress " + in + " " + out + " --quality 1", 0, nullptr},
      {"compress " + in + " " + out + " --quality 10", 0, nullptr},
      {mem + " --quality 7", 0, nullptr},
  };
  for (const Case& c : cases) {
    // The output is removed first, so whether it exists afterwards depends on this run alone. A
    // refused command line must not have created it.
    std::remove(out.c_str());
    const Result r = RunCli(f.dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(kvtest::FileExists(out), c.status == 0) << c.args;
    if (c.message) {
      EXPECT_TRUE(Contains(r.err, c.message)) << c.args << "\n" << r.err;
    }
  }
  const Result help = RunCli(f.dir, "--help");
  EXPECT_TRUE(Contains(help.out, "whole number from 1 to 10")) << help.out;
}

// "--" ends the options, so names that start with '-' can be given.
TEST(Cli, DoubleDashEndsOptions) {
  Fixture f;
  // The command runs inside the folder because only a bare name can start with '-'; a full path
  // starts with '/' and would prove nothing.
  Result r = RunCli(f.dir, "compress -q -- in.bmp -out.cmp", f.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kvtest::ReadFile(f.dir / "-out.cmp"), f.cmp);
  // The marker may also stand between the input and the output. Without it, "--ratio" would be
  // read as an option that lacks its value.
  r = RunCli(f.dir, "decompress -q in.cmp -- --ratio", f.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kvtest::FileExists(f.dir / "--ratio"));
  // The same kind of name without the marker is taken for an option and refused as a usage error.
  r = RunCli(f.dir, "compress -q in.bmp -out2.cmp", f.dir.path());
  EXPECT_EQ(r.status, 2);
}

// Outputs that fail report the output and the system's reason, with status 1, and leave nothing behind.
TEST(Cli, OutputFailuresNameTheOutput) {
  Fixture f;
  // Making a device node usually needs privileges, so the test goes on without that target where
  // mknod is refused.
  const bool haveDevice = MakeFullDevice(f.dir / "full");
  if (!haveDevice) std::fprintf(stderr, "cannot make device nodes here: full-device cases skipped\n");
  mkdir((f.dir / "folder").c_str(), 0755);
  // One character more than the 255 that Linux file systems commonly allow for a name.
  const std::string longName = f.dir / std::string(256, 'n');
  struct Target {
    std::string path;
    const char* reason;
  } targets[] = {
      {f.dir / "missing/out", "No such file or directory"},
      {f.dir / "folder", "Is a directory"},
      {longName, "File name too long"},
      {f.dir / "full", "No space left on device"},
  };
  for (const Writer& w : Writers(f)) {
    for (const Target& t : targets) {
      // The match is on the whole path, so the temporary folder's own name must not contain
      // "full", or every target would be skipped.
      if (!haveDevice && Contains(t.path, "full")) continue;
      // Listed anew before each run, since the folder also holds the inputs and the targets; the
      // same listing afterwards shows that no temporary stayed.
      const std::vector<std::string> before = f.dir.List();
      const Result r = RunCli(f.dir, w.args + " " + t.path);
      EXPECT_EQ(r.status, 1) << w.name << " to " << t.path;
      // The reasons are the system's own error texts in English, so this comparison depends on the
      // locale the command runs in.
      EXPECT_TRUE(Contains(r.err, t.path + ": cannot be written: " + t.reason)) << w.name << ": " << r.err;
      EXPECT_EQ(f.dir.List(), before) << w.name << " to " << t.path;
    }
  }
  if (haveDevice) {
    struct stat st;
    ASSERT_EQ(stat((f.dir / "full").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // still the device, never renamed over
  }
}

// A FIFO output is written in place and delivers the data to its reader.
TEST(Cli, FifoOutputReachesItsReader) {
  Fixture f;
  for (const Writer& w : Writers(f)) {
    const std::string fifo = f.dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string keep = f.dir / "pipe-keep";  // reaches the FIFO even if its name is taken over
    ASSERT_EQ(link(fifo.c_str(), keep.c_str()), 0);
    std::vector<uint8_t> got;
    // Opening a FIFO for reading blocks until a writer opens it, hence a thread of its own. Either
    // side may come first, as each open waits for the other. Only the thread writes got until the
    // join.
    std::thread reader([&] { got = kvtest::ReadFile(fifo); });
    const Result r = RunCli(f.dir, w.args + " " + fifo);
    // Without this, join would hang if the command failed before opening the FIFO or put another
    // file in its place. When the reader has already finished, the non-blocking open fails at once
    // and there is nothing to close.
    const int release = open(keep.c_str(), O_WRONLY | O_NONBLOCK);  // a reader still waiting gets end of file
    if (release >= 0) close(release);
    reader.join();
    std::remove(keep.c_str());
    EXPECT_EQ(r.status, 0) << w.name << ": " << r.err;
    EXPECT_EQ(got, w.expected) << w.name;
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << w.name;
    // The next round makes the FIFO again under the same name, and mkfifo refuses a name that
    // exists.
    std::remove(fifo.c_str());
  }
}

// Symbolic links: a linked target is written through to its file; a link planted at a predictable
// temporary name is never followed.
TEST(Cli, SymlinksCannotRedirectWrites) {
  Fixture f;
  for (const Writer& w : Writers(f)) {
    // A fresh folder for each subcommand, so the listing at the end can be compared in full.
    kvtest::TempDir d;
    kvtest::WriteFile(d / "victim", std::vector<uint8_t>{'v'});
    kvtest::WriteFile(d / "real", std::vector<uint8_t>{'r'});
    ASSERT_EQ(symlink((d / "victim").c_str(), (d / "out.kvtmp-cli").c_str()), 0);
    ASSERT_EQ(symlink((d / "real").c_str(), (d / "out").c_str()), 0);
    // A relative link is resolved from the link's own folder, so the run has to create "new" in d
    // and not in the current folder.
    ASSERT_EQ(symlink("new", (d / "dangling").c_str()), 0);
    Result r = RunCli(d, w.args + " " + (d / "out"));
    ASSERT_EQ(r.status, 0) << w.name << ": " << r.err;
    r = RunCli(d, w.args + " " + (d / "dangling"));
    ASSERT_EQ(r.status, 0) << w.name << ": " << r.err;
    EXPECT_EQ(kvtest::ReadFile(d / "victim"), std::vector<uint8_t>{'v'}) << w.name;
    EXPECT_EQ(kvtest::ReadFile(d / "real"), w.expected) << w.name;
    EXPECT_EQ(kvtest::ReadFile(d / "new"), w.expected) << w.name;
    struct stat st;
    // lstat looks at the link itself. stat would follow it, and a link replaced by a regular file
    // could not be told apart.
    ASSERT_EQ(lstat((d / "out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << w.name;
    // The planted link must still be there as well: the run neither follows nor removes it. The
    // expected names are in sorted order.
    EXPECT_EQ(d.List(), (std::vector<std::string>{"dangling", "new", "out", "out.kvtmp-cli", "real", "victim"}));
  }
}

// Eight runs at once to one target all succeed and leave one complete file.
TEST(Cli, ConcurrentRunsToOneTarget) {
  Fixture f(1500, 1000);  // outputs large enough for the runs to overlap
  // The logs have their own folder so that d holds nothing but the output.
  kvtest::TempDir logs;
  for (const Writer& w : Writers(f)) {
    kvtest::TempDir d;
    std::vector<std::string> args;
    {
      std::string word;
      // Spawn uses no shell, so the words are split here. The added space pushes out the last
      // word: "compress -q in.bmp " gives three. Repeated spaces give no empty words, and a path
      // with a space would be torn apart.
      for (char c : w.args + " ") {
        if (c != ' ') word += c;
        else if (!word.empty()) args.push_back(word), word.clear();
      }
    }
    args.push_back(d / "out");
    std::vector<pid_t> pids;
    // All eight are started before the first wait; waiting inside this loop would run them one
    // after another.
    for (int i = 0; i < 8; ++i) pids.push_back(Spawn(args, logs / ("log" + std::to_string(i))));
    for (pid_t pid : pids) {
      const int st = WaitStatus(pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << w.name << " status " << st;
    }
    EXPECT_EQ(kvtest::ReadFile(d / "out"), w.expected) << w.name;
    // The runs write identical bytes, so it does not matter which one finishes last, but none may
    // leave a temporary beside the output.
    EXPECT_EQ(d.List(), std::vector<std::string>{"out"}) << w.name;
  }
}

// SIGINT and SIGTERM in the middle of a long run leave neither a temporary nor a partial output.
TEST(Cli, SignalsLeaveNoTemporary) {
  kvtest::TempDir d, logs;
  // 18,000,000 bytes of pixels, coded below on a single thread, keep the run busy long enough to
  // be caught at work.
  kvtest::WriteFile(d / "big.bmp", kvtest::MakeBmp(3000, 2000, 24));
  // The output exists beforehand, so an interrupted run must also leave the old content in place.
  kvtest::WriteFile(d / "out.cmp", std::vector<uint8_t>{'o'});
  std::vector<int> signals = {SIGINT, SIGTERM};
  // Where the file system offers unnamed temporaries, even SIGKILL leaves nothing.
  const int probe = open(d.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  // SIGKILL cannot be caught, so no cleanup code can run. Only an unnamed temporary, which
  // vanishes with the process, leaves the folder clean, and this probe tells whether the folder's
  // file system has them.
  if (probe >= 0) {
    signals.push_back(SIGKILL);
    close(probe);
  }
  for (int sig : signals) {
    const pid_t pid = Spawn({"compress", "-q", "--threads", "1", d / "big.bmp", d / "out.cmp"}, logs / "log");
    // Wait until the run holds its output open: it is then in the middle of the work.
    bool midRun = false;
    // At most 2000 waits of 5 ms, about ten seconds. The input is passed as the file to skip,
    // because the run holds it open in the same folder.
    for (int i = 0; i < 2000 && !midRun; ++i) {
      midRun = HoldsFileIn(pid, d.path(), d / "big.bmp");
      if (!midRun) usleep(5000);
    }
    ASSERT_TRUE(midRun);
    kill(pid, sig);
    const int st = WaitStatus(pid);
    // The process must die of the signal itself, not exit with a status. A handler that cleans up
    // therefore has to let the signal end the process afterwards.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "status " << st;
    EXPECT_EQ(d.List(), (std::vector<std::string>{"big.bmp", "out.cmp"}));
    EXPECT_EQ(kvtest::ReadFile(d / "out.cmp"), std::vector<uint8_t>{'o'});
  }
}

// The input itself as the output is refused unless --force, also through another name for it.
TEST(Cli, OutputThatIsTheInput) {
  Fixture f;
  // A hard link shares the file but not the path, so comparing names, even with symbolic links
  // resolved, would not find it.
  ASSERT_EQ(link((f.dir / "in.cmp").c_str(), (f.dir / "alias.cmp").c_str()), 0);
  ASSERT_EQ(symlink((f.dir / "in.bmp").c_str(), (f.dir / "link.bmp").c_str()), 0);
  const std::vector<std::string> refused = {
      "compress " + (f.dir / "in.bmp") + " " + (f.dir / "in.bmp"),
      "compress " + (f.dir / "in.bmp") + " " + (f.dir / "link.bmp"),
      "decompress " + (f.dir / "in.cmp") + " " + (f.dir / "alias.cmp"),
      "mem-decompress " + (f.dir / "in.kvm") + " " + (f.dir / "in.kvm"),
  };
  for (const std::string& args : refused) {
    const Result r = RunCli(f.dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_TRUE(Contains(r.err, "is the input file itself")) << args << ": " << r.err;
  }
  // The refusal must come before anything is written, so the inputs are compared byte for byte.
  EXPECT_EQ(kvtest::ReadFile(f.dir / "in.bmp"), f.bmp);
  EXPECT_EQ(kvtest::ReadFile(f.dir / "in.cmp"), f.cmp);
  EXPECT_EQ(kvtest::ReadFile(f.dir / "in.kvm"), f.stream);
  // Comes last because it overwrites in.bmp. The result must equal a normal run's output, so the
  // input may not be cut before it has been read.
  const Result r = RunCli(f.dir, "compress -q --force " + (f.dir / "in.bmp") + " " + (f.dir / "in.bmp"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kvtest::ReadFile(f.dir / "in.bmp"), f.cmp);
}

// A replaced output keeps its mode; a new one gets the usual mode for new files.
TEST(Cli, ReplacedOutputKeepsItsMode) {
  Fixture f;
  // The mask belongs to the whole process and is inherited by the command, so it is fixed here and
  // put back at the end. New files then get 0666 without 022, which is 0644.
  const mode_t oldMask = umask(022);
  for (const Writer& w : Writers(f)) {
    // None of these is 0644, so a run that simply put a new file in place would be noticed.
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
      kvtest::WriteFile(f.dir / "out", std::vector<uint8_t>{'x'});
      chmod((f.dir / "out").c_str(), mode);
      ASSERT_EQ(RunCli(f.dir, w.args + " " + (f.dir / "out")).status, 0) << w.name;
      struct stat st;
      ASSERT_EQ(stat((f.dir / "out").c_str(), &st), 0);
      // 07777 keeps the permission bits, including set-id and sticky, and drops the file type.
      EXPECT_EQ(st.st_mode & 07777, mode) << w.name;
      EXPECT_EQ(kvtest::ReadFile(f.dir / "out"), w.expected) << w.name;
    }
    std::remove((f.dir / "out").c_str());
    ASSERT_EQ(RunCli(f.dir, w.args + " " + (f.dir / "out")).status, 0) << w.name;
    struct stat st;
    ASSERT_EQ(stat((f.dir / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0644)) << w.name;
  }
  umask(oldMask);
}

// Output names up to the file system's limit work, however long the temporary's name would be.
TEST(Cli, LongOutputNames) {
  Fixture f;
  for (const Writer& w : Writers(f)) {
    // 255 is the usual limit for a name. Adding a ten-character ending such as ".kvtmp-cli" still
    // fits at 230 (240) but not at 250 (260), so a temporary's name cannot simply be the output's
    // name with an ending.
    for (size_t length : {230u, 250u, 255u}) {
      const std::string out = f.dir / std::string(length, 'L');
      kvtest::WriteFile(out, std::vector<uint8_t>{'x'});  // replaced, so a temporary is needed
      const Result r = RunCli(f.dir, w.args + " " + out);
      EXPECT_EQ(r.status, 0) << w.name << " " << length << ": " << r.err;
      EXPECT_EQ(kvtest::ReadFile(out), w.expected) << w.name << " " << length;
      std::remove(out.c_str());
    }
  }
}

#endif
