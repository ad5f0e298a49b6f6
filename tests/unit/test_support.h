// Helpers shared by the tests: temporary directories, files and synthetic BMP images.
#ifndef KORVANTA_TESTS_TEST_SUPPORT_H
#define KORVANTA_TESTS_TEST_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace kvtest {

// Gives the tests a scratch directory, whole-file reading and writing, little-endian field access,
// repeatable pictures and a way to run shell commands. A test builds a BMP or raster in a vector,
// may patch fields with PutLE16 or PutLE32, and writes it under a path made with TempDir's slash
// operator. The directory and its content go away with the TempDir object, so results must be read
// back before it leaves scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array. If it fails,
    // paths fall back to /tmp, which the destructor then leaves alone.
    char tmpl[] = "/tmp/kvtest-XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());  // never /tmp itself
  }
  // Only joins the names; nothing is created or checked.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so that it runs even after a short write; its own failure counts too, since
  // buffered data may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Both at and at + 1 must lie inside b.
inline void PutLE16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The size is tested first because size() - 4 would wrap to a huge number for a shorter vector.
  if (b.size() < 4 || at > b.size() - 4) std::abort();  // a fixture too short for the field
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLE32(const std::vector<uint8_t>& b, size_t at) {
  // Widening before the shift keeps a top byte of 128 or more out of the sign bit of an int.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t GetLE16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Deterministic photograph-like sample values.
inline uint8_t PictureSample(uint32_t x, uint32_t y, uint32_t c, uint32_t seed) {
  // Unsigned products wrap, so the same position, component and seed give the same sample on each
  // run.
  uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u) ^ seed;
  h = (h ^ (h >> 13)) * 1274126177u;
  const int noise = int((h >> 24) & 15) - 8;
  // A ramp of 64 to 191, noise of -8 to 7 and a 16-pixel checkerboard of plus or minus 20 keep
  // samples within 36 to 218.
  const int v = int((x * 3 + y * 2 + c * 40) % 256) / 2 + 64 + noise + ((x / 16 + y / 16) % 2 ? 20 : -20);
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Raw rows without padding, width x bands bytes per row.
// A tile plane of smooth shading with noise, edges and columns of zeros, the way photographs give the
// coders every context and long and short quiet runs.
inline std::vector<int16_t> ShadedPlane(uint32_t rows, uint32_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 6.0);
  std::vector<int16_t> p(size_t(rows) * cols);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) {
      double v = 128 + 60 * std::sin(x * 0.05 + seed) * std::cos(y * 0.03) + noise(rng);
      // Inverts and flattens some 37 x 23 patches to make edges: 128 becomes about 207.
      if ((x / 37 + y / 23) % 5 == 0) v = 250 - v / 3;
      // Comes after the patches so that three columns in each 61 are zero throughout.
      if (x % 61 < 3) v = 0;
      p[size_t(y) * cols + x] = int16_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  return p;
}

inline std::vector<uint8_t> MakeRaster(uint32_t width, uint32_t height, uint32_t bands, uint32_t seed = 1) {
  std::vector<uint8_t> r(size_t(width) * height * bands);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < bands; ++c) r[(size_t(y) * width + x) * bands + c] = PictureSample(x, y, c, seed);
  return r;
}

// A standard BMP (40-byte information header, 256-entry grey palette for 8 bits) of the picture.
inline std::vector<uint8_t> MakeBmp(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed = 1) {
  const uint32_t bands = bits / 8;
  const uint32_t stride = ((bits * width + 31) / 32) * 4;
  const uint32_t palette = bits == 8 ? 256 : 0;
  const uint32_t offset = 54 + 4 * palette;
  // Zero filling also supplies the row fill bytes and the header fields not set below.
  std::vector<uint8_t> b(offset + size_t(stride) * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLE32(b, 2, uint32_t(b.size()));
  PutLE32(b, 10, offset);
  PutLE32(b, 14, 40);
  PutLE32(b, 18, width);
  PutLE32(b, 22, height);
  PutLE16(b, 26, 1);
  PutLE16(b, 28, bits);
  PutLE32(b, 34, stride * height);
  // The palette runs backwards, entry 0 being white, so a stored index is not its displayed grey.
  for (uint32_t i = 0; i < palette; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = uint8_t(255 - i);
  const std::vector<uint8_t> raster = MakeRaster(width, height, bands, seed);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t i = 0; i < width * bands; ++i)
      b[offset + size_t(y) * stride + i] = raster[size_t(y) * width * bands + i];
  return b;
}

// ls -A includes hidden names, so leftover temporary files are seen, and ls does the sorting. An
// empty list can also mean that the command did not start.
inline std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  FILE* p = popen(("ls -A '" + path_ + "'").c_str(), "r");
  if (!p) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  pclose(p);
  return names;
}

struct ShellResult {
  // Stays -1 when the shell cannot be started, and is -1 when it ends by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line in dir's company, collecting its standard output and error.
inline ShellResult Shell(const TempDir& dir, const std::string& line) {
  const std::string errFile = dir / "stderr.txt";
  // The braces make the redirection cover the whole line, even several commands. popen delivers
  // only standard output, so errors go through a file.
  const std::string cmd = "{ " + line + "; } 2>'" + errFile + "'";
  ShellResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  const auto e = ReadFile(errFile);
  r.err.assign(e.begin(), e.end());
  // Removed so that it does not show up in a later List of the directory.
  std::remove(errFile.c_str());
  return r;
}

}  // namespace kvtest

#endif
