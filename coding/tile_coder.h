// Tile coefficient coder: one tile plane <-> one coded tile block.
#ifndef KORVANTA_CODING_TILE_CODER_H
#define KORVANTA_CODING_TILE_CODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvanta {

// What EncodeTile tells its caller about the block it wrote.
struct TileEncodeReport {
  bool exact = false;          // decoding the block gives back the plane exactly
  bool budgetReached = false;  // coding stopped before the end by the byte budget or the quality limit
  bool excessPlanes = false;   // some band needs more than ten bit-planes
};

struct TileGeometry;
struct CodingKernels;
struct EncoderKernels;

// One truncation point of a tile plane: coding with byte budget `budget` gives a block of at most
// `length` bytes whose decoding leaves an estimated squared error of `distortion` (sample units), and
// stops within schedule entry `entry` or before it.
struct RatePoint {
  int64_t budget = 0;
  uint64_t length = 0;
  double distortion = 0;
  int32_t entry = 0;
};

// Rate control's choice of coefficient values for a coding with a budget that stops within schedule
// entry lastEntry: at the last plane each band is coded to, a coefficient that would become significant
// there is coded as zero where it saves less squared error per byte than a byte freed saves elsewhere
// in the plane (freedSlope), and one just below that plane becomes significant where it saves more per
// byte than the plane's last bytes did (spentSlope). Slopes in the plane's squared error per byte.
struct CoefficientChoice {
  int32_t lastEntry = 0;
  double freedSlope = 0;
  double spentSlope = 0;
};

// Where a measuring pass may stop, checked between groups of schedule entries (each about one more bit
// of every band): after a group that saves less than slope per byte, past length counted bytes, or
// below distortion. Zeros: never.
struct MeasureStop {
  double slope = 0;
  uint64_t length = 0;
  double distortion = 0;
};

// Budget that codes every scheduled coefficient.
constexpr int64_t kFullBudget = INT64_MAX;

class CTileEncoder {
 public:
  CTileEncoder();
  virtual ~CTileEncoder();
  CTileEncoder(const CTileEncoder&) = delete;
  CTileEncoder& operator=(const CTileEncoder&) = delete;

  // The kernel set the encoder runs from now on (the best for the machine by default); every set
  // writes the same blocks.
  void UseKernels(const EncoderKernels& kernels);

  // Largest block EncodeTile can produce for a rows x cols plane, in any mode.
  static size_t MaxBlockLength(uint32_t rows, uint32_t cols);

  // Transforms samples in place and writes the coded block to output (outCapacity bytes; output may
  // not overlap samples). llWidth/llHeight receive the lowest band's size right after the transform.
  // Returns false when working storage cannot be obtained or the block would exceed outCapacity;
  // then nothing is written to output and outLength is untouched.
  bool EncodeTile(int16_t* samples, uint32_t rows, uint32_t cols, uint8_t* output, size_t outCapacity,
                  uint32_t* outLength, float value, uint8_t valueMode, uint32_t* llWidth, uint32_t* llHeight,
                  TileEncodeReport* report = nullptr);
  // The same, appending the block to *out, which grows by exactly the block's length. On failure *out
  // keeps its size.
  bool EncodeTile(int16_t* samples, uint32_t rows, uint32_t cols, std::vector<uint8_t>* out, uint32_t* outLength,
                  float value, uint8_t valueMode, uint32_t* llWidth, uint32_t* llHeight,
                  TileEncodeReport* report = nullptr);

  // Codes the plane with an explicit byte budget (what a ratio turns into), appending the block to *out;
  // with a choice, some coefficients first (the transformed samples keep what was coded).
  bool EncodeTileWithBudget(int16_t* samples, uint32_t rows, uint32_t cols, std::vector<uint8_t>* out,
                            uint32_t* outLength, int64_t budget, uint32_t* llWidth, uint32_t* llHeight,
                            TileEncodeReport* report = nullptr, const CoefficientChoice* choice = nullptr);

  // Right after EncodeTileWithBudget on samples (left transformed): the plane a decoder makes of the
  // block it wrote, without decoding it.
  bool RebuildTile(const int16_t* transformed, uint32_t rows, uint32_t cols, int16_t* out);

  // Transforms samples in place, codes the schedule while following the error the decoder would leave,
  // and returns the lower convex hull of (length, distortion), at most maxPoints points, in increasing
  // length. The last point is the complete coding, unless coding stops early as stop says.
  bool MeasureTile(int16_t* samples, uint32_t rows, uint32_t cols, std::vector<RatePoint>* curve,
                   size_t maxPoints = 512, const MeasureStop& stop = MeasureStop());

 private:
  struct Rate {
    int64_t budget;
    int32_t limit;
  };
  static Rate RateOf(size_t total, size_t ll, float value, uint8_t valueMode);
  bool Transform(int16_t* samples, const TileGeometry& g, uint8_t* planes, bool* excess);
  bool Encode(int16_t* samples, uint32_t rows, uint32_t cols, uint8_t* output, size_t outCapacity,
              std::vector<uint8_t>* growable, uint32_t* outLength, const Rate* explicitRate, float value,
              uint8_t valueMode, uint32_t* llWidth, uint32_t* llHeight, TileEncodeReport* report,
              const CoefficientChoice* choice = nullptr);

  struct Impl;
  Impl* impl_;
};

class CTileDecoder {
 public:
  CTileDecoder();  // with the best kernels for this machine
  // With the given kernel set (see coding_kernels.h); every set gives the same samples.
  explicit CTileDecoder(const CodingKernels& kernels);
  virtual ~CTileDecoder();
  CTileDecoder(const CTileDecoder&) = delete;
  CTileDecoder& operator=(const CTileDecoder&) = delete;

  // Decodes a block of blockLength bytes into rows x cols samples at output (output may be the
  // block's own memory). Returns false for a block that fails validation or when working storage
  // cannot be obtained; never reads outside [block, block + blockLength).
  bool DecodeTile(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows, uint32_t cols);
  // The same, stopping the inverse wavelet keepLevels levels early (0 to 5): output holds rows x cols
  // samples of room and receives the lowest band after keepLevels levels, rows halved keepLevels times
  // (rounding up) of cols halved as often, rows packed.
  bool DecodeTileAt(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows, uint32_t cols,
                    uint32_t keepLevels);

  // Shortest block DecodeTile takes for a rows x cols plane (its lowest band and header); 0 for a
  // plane no block can describe.
  static size_t MinBlockLength(uint32_t rows, uint32_t cols);
  // The lowest band of a block: its first count samples, stored raw (the block holds them).
  static void ReadLowestBand(const uint8_t* block, size_t count, int16_t* out);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace korvanta

#endif
