// MQ coder: exact byte streams, round trips per termination mode, bounded storing and reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "coding/mq_coder.h"
#include "coding/mq_decoder_steps.h"
#include "coding/mq_encoder_steps.h"

namespace korvanta {
namespace {

struct Coded {
  std::vector<uint8_t> buffer;  // lead byte included
  int64_t terminated = 0;
};

Coded EncodeAll(const std::vector<int>& decisions, const std::vector<int>& contexts, int32_t mode = 0) {
  CMQEncoder enc(512);
  enc.SetTermination(mode);
  std::vector<uint8_t> buffer(decisions.size() * 3 + 64, 0xEE);
  EXPECT_TRUE(enc.AttachBuffer(buffer.data(), buffer.size()));
  enc.Reset();
  for (size_t i = 0; i < decisions.size(); ++i) enc.Encode(decisions[i], contexts.empty() ? 0 : contexts[i]);
  Coded out;
  out.terminated = enc.Terminate();
  EXPECT_FALSE(enc.Overflowed());
  buffer.resize(size_t(enc.StoredLength()));
  out.buffer = buffer;
  return out;
}

std::vector<int> DecodeAll(const uint8_t* data, size_t length, const std::vector<int>& contexts, size_t count) {
  CMQDecoder dec(512);
  dec.ClearInitialStates();
  dec.ResetContexts();
  dec.AttachData(data, length);
  dec.Start();
  std::vector<int> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = dec.Decode(contexts.empty() ? 0 : contexts[i]);
  return out;
}

TEST(MQCoder, WorkedByteStreams) {
  struct Case {
    const char* what;
    int32_t mode;
    std::vector<int> decisions;
    std::vector<uint8_t> bytes;
  };
  std::vector<int> alternating;
  for (int i = 0; i < 16; ++i) alternating.push_back(i & 1);
  const Case cases[] = {
      {"no decisions", 0, {}, {0xFF, 0xFF, 0x7F}},
      {"ten 1s", 0, std::vector<int>(10, 1), {0xFF, 0xFF, 0x7F}},
      {"one 0", 0, {0}, {0xFF, 0x7F}},
      {"ten 0s", 0, std::vector<int>(10, 0), {0xFF, 0x7F, 0xFF, 0x7F}},
      {"alternating", 0, alternating, {0xFF, 0x15, 0x80, 0x7F}},
      {"no decisions", 1, {}, {0xFF}},
      {"one 0", 1, {0}, {0xFF, 0x00}},
      {"no decisions", 2, {}, {}},
      {"one 0", 2, {0}, {0xFF, 0x7F}},
      {"no decisions", 3, {}, {}},
      {"one 0", 3, {0}, {0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    const Coded coded = EncodeAll(c.decisions, {}, c.mode);
    EXPECT_EQ(coded.buffer, c.bytes) << c.what << ", mode " << c.mode;
    EXPECT_EQ(coded.terminated, int64_t(c.bytes.size())) << c.what << ", mode " << c.mode;
  }
}

TEST(MQCoder, TerminationModeSetter) {
  CMQEncoder enc(16);
  EXPECT_EQ(enc.Termination(), 0);
  enc.SetTermination(2);
  enc.SetTermination(4);
  enc.SetTermination(-1);
  EXPECT_EQ(enc.Termination(), 2);
  EXPECT_FALSE(enc.AttachBuffer(nullptr, 10));
}

// Random decisions over 16 contexts with a spread of skews, so that contexts reach the states of
// very small probability estimates and then meet their least probable symbol.
struct Sequence {
  std::vector<int> decisions, contexts;
};

Sequence RandomSequence(std::mt19937& rng, size_t count) {
  Sequence s;
  std::uniform_int_distribution<int> cx(0, int(rng() % 16));
  const double skews[] = {0.5, 0.9, 0.99, 0.999, 0.02};
  const double skew = skews[rng() % 5];
  std::bernoulli_distribution one(skew);
  for (size_t i = 0; i < count; ++i) {
    s.contexts.push_back(cx(rng));
    s.decisions.push_back(one(rng) ? 1 : 0);
  }
  return s;
}

TEST(MQCoder, RoundTripsPerTerminationMode) {
  std::mt19937 rng(2024);
  for (int32_t mode = 0; mode <= 3; ++mode) {
    for (int trial = 0; trial < 300; ++trial) {
      const size_t count = (trial % 10 == 0) ? size_t(trial % 7) : size_t(1 + rng() % 3000);
      const Sequence s = RandomSequence(rng, count);
      const Coded coded = EncodeAll(s.decisions, s.contexts, mode);
      // The codeword followed by 0xFF bytes, and the bare codeword (reads past it see 0xFF).
      std::vector<uint8_t> padded(coded.buffer.begin() + (coded.buffer.empty() ? 0 : 1), coded.buffer.end());
      const size_t bare = padded.size();
      padded.push_back(0xFF);
      padded.push_back(0xFF);
      ASSERT_EQ(DecodeAll(padded.data(), padded.size(), s.contexts, count), s.decisions)
          << "mode " << mode << " trial " << trial;
      ASSERT_EQ(DecodeAll(padded.data(), bare, s.contexts, count), s.decisions)
          << "mode " << mode << " trial " << trial << " bare";
      // Bit stuffing: a byte after 0xFF inside the codeword carries seven bits and a carry.
      for (size_t i = 1; i < bare; ++i)
        if (padded[i - 1] == 0xFF) {
          ASSERT_LT(padded[i], 0x90) << "mode " << mode << " trial " << trial;
        }
    }
  }
}

TEST(MQCoder, EncoderNeverStoresBeyondCapacity) {
  std::mt19937 rng(7);
  const Sequence s = RandomSequence(rng, 4000);
  const Coded full = EncodeAll(s.decisions, s.contexts);
  for (size_t capacity : {size_t(0), size_t(1), size_t(5), full.buffer.size() - 1}) {
    std::vector<uint8_t> buffer(capacity + 8, 0xAB);
    CMQEncoder enc(512);
    ASSERT_TRUE(enc.AttachBuffer(buffer.data(), capacity));
    enc.Reset();
    for (size_t i = 0; i < s.decisions.size(); ++i) enc.Encode(s.decisions[i], s.contexts[i]);
    enc.Terminate();
    EXPECT_TRUE(enc.Overflowed()) << capacity;
    // Lengths still count every byte, so rate decisions do not depend on the buffer.
    EXPECT_EQ(enc.StoredLength(), int64_t(full.buffer.size())) << capacity;
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], full.buffer[i]) << capacity;
    for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << capacity;
  }
}

TEST(MQCoder, GrowableBufferHoldsTheWholeStream) {
  std::mt19937 rng(8);
  const Sequence s = RandomSequence(rng, 20000);
  std::vector<uint8_t> grown;  // starts empty and is enlarged as bytes arrive
  CMQEncoder enc(512);
  ASSERT_TRUE(enc.AttachBuffer(&grown));
  enc.Reset();
  for (size_t i = 0; i < s.decisions.size(); ++i) enc.Encode(s.decisions[i], s.contexts[i]);
  enc.Terminate();
  EXPECT_FALSE(enc.Overflowed());
  ASSERT_GE(grown.size(), size_t(enc.StoredLength()));
  grown.resize(size_t(enc.StoredLength()));
  EXPECT_EQ(grown, EncodeAll(s.decisions, s.contexts).buffer);
}

TEST(MQCoder, ResetStartsAFreshTile) {
  std::mt19937 rng(11);
  const Sequence a = RandomSequence(rng, 500), b = RandomSequence(rng, 700);
  std::vector<uint8_t> buffer(4096);
  CMQEncoder enc(512);
  ASSERT_TRUE(enc.AttachBuffer(buffer.data(), buffer.size()));
  enc.Reset();
  for (size_t i = 0; i < a.decisions.size(); ++i) enc.Encode(a.decisions[i], a.contexts[i]);
  enc.Terminate();
  enc.Reset();
  for (size_t i = 0; i < b.decisions.size(); ++i) enc.Encode(b.decisions[i], b.contexts[i]);
  enc.Terminate();
  buffer.resize(size_t(enc.StoredLength()));
  EXPECT_EQ(buffer, EncodeAll(b.decisions, b.contexts).buffer);
}

TEST(MQCoder, DecoderStopsReadingAtMarker) {
  // 0xFF followed by 0x90 or more is a marker: nothing after it is read or added.
  std::vector<uint8_t> a = {0x12, 0xFF, 0x90, 0x00, 0x11, 0x22};
  std::vector<uint8_t> b = {0x12, 0xFF, 0x90, 0xFF, 0x7F, 0x00};
  const std::vector<int> contexts(200, 3);
  EXPECT_EQ(DecodeAll(a.data(), a.size(), contexts, 200), DecodeAll(b.data(), b.size(), contexts, 200));
  EXPECT_EQ(DecodeAll(a.data(), a.size(), contexts, 200), DecodeAll(a.data(), 3, contexts, 200));
}

TEST(MQCoder, DecoderWithoutDataReadsNothing) {
  // Empty data behaves like 0xFF bytes (ASan checks that nothing is read).
  const std::vector<uint8_t> ff(8, 0xFF);
  const std::vector<int> contexts(100, 0);
  EXPECT_EQ(DecodeAll(nullptr, 0, contexts, 100), DecodeAll(ff.data(), ff.size(), contexts, 100));
  // A lone byte is followed by the same 0xFF fill (an exact-size allocation, so ASan sees any read past it).
  std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0x42});
  const std::vector<uint8_t> filled = {0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(DecodeAll(one.get(), 1, contexts, 100), DecodeAll(filled.data(), filled.size(), contexts, 100));
}

TEST(MQCoder, TwoByteRefillEqualsTwoOneByteRefills) {
  // On any bytes (0xFF, markers, the end of the data at every position), a refill that takes two
  // bytes at once must leave the registers as two one-byte refills with their shifts do.
  std::mt19937 rng(11);
  int twoByteRefills = 0;
  for (int round = 0; round < 4000; ++round) {
    const size_t length = rng() % 5;
    std::unique_ptr<uint8_t[]> data(new uint8_t[length]);  // exact size: ASan sees a read past the end
    for (size_t i = 0; i < length; ++i) {
      const uint32_t kind = rng() % 4;
      data[i] = kind == 0 ? 0xFF : kind == 1 ? uint8_t(0x80 + rng() % 32) : uint8_t(rng());
    }
    MQDecoderRegisters start;
    start.c = rng() & 0xFFFF0000u;  // a refill finds the low half clear
    start.b = rng() % 3 == 0 ? 0xFF : uint32_t(rng() % 0xFF);
    start.marker = rng() % 8 == 0;
    start.position = rng() % (length + 1);
    const MQInput in{data.get(), length};
    MQDecoderLocal two(start, in), one(start, in);
    two.ct = one.ct = 0;
    two.ByteIn();
    if (two.ct != 16) continue;
    ++twoByteRefills;
    two.c <<= 16;
    for (int i = 0; i < 2; ++i) {
      one.ByteInOne();
      ASSERT_EQ(one.ct, 8);
      one.c <<= 8;
    }
    EXPECT_EQ(two.c, one.c) << round;
    EXPECT_EQ(two.b, one.b) << round;
    EXPECT_EQ(two.position, one.position) << round;
    EXPECT_EQ(two.marker, one.marker) << round;
  }
  EXPECT_GT(twoByteRefills, 200);
}

// Decodes decisions in one context the way the tile decoder's runs do: runs of requested lengths
// (1 to 64) taken in one step while the MPS is 0, the decision that ends a run short, or any decision
// while the MPS is 1, by the branch-free step.
template <class Selects>
std::vector<int> DecodeByRuns(const Coded& coded, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const MQInput in{coded.buffer.data() + 1, coded.buffer.size() - 1};  // past the lead byte
  MQDecoderRegisters registers;
  MQStart(registers, in);
  MQDecoderLocal r(registers, in);
  MQState state = kMQFirstState;
  std::vector<int> out;
  while (out.size() < count) {
    if ((state & 1u) == 0) {
      const uint32_t length = uint32_t(std::min<size_t>(1 + rng() % 64, count - out.size()));
      const uint32_t zeros = MQDecodeMpsRun(r, state, length);
      out.insert(out.end(), zeros, 0);
      if (zeros == length) continue;
    }
    out.push_back(int(MQDecodeEven<Selects>(r, state)));
  }
  return out;
}

TEST(MQCoder, RunsAndTheBranchFreeStepDecodeWhatWasCoded) {
  // Runs in the all-zero context end on an LPS or on an MPS that needs a renormalisation, both taken
  // by the branch-free step; rare 1s give long runs and small Qe, frequent ones flip the MPS.
  const double oneRates[] = {0.002, 0.03, 0.2, 0.5, 0.9};
  for (double rate : oneRates) {
    SCOPED_TRACE(rate);
    std::mt19937 rng(uint32_t(rate * 1000) + 3);
    std::bernoulli_distribution one(rate);
    std::vector<int> decisions(60000);
    for (int& d : decisions) d = one(rng) ? 1 : 0;
    const Coded coded = EncodeAll(decisions, {});
    EXPECT_EQ(DecodeByRuns<MQPortableSelects>(coded, decisions.size(), 5), decisions);
#ifdef KV_X86_SELECTS
    EXPECT_EQ(DecodeByRuns<MQX86Selects>(coded, decisions.size(), 6), decisions);
#endif
  }
}

// Codes decisions the way the tile encoder's passes do: every decision by the branch-free step on
// packed states, then the coder's own termination.
template <class Keep>
std::vector<uint8_t> EncodeBranchFree(const std::vector<int>& decisions, const std::vector<int>& contexts) {
  CMQEncoder enc(512);
  enc.SetTermination(0);
  std::vector<uint8_t> buffer(decisions.size() * 3 + 64, 0xEE);
  enc.Reset();
  MQEncoderRegisters registers = enc.Registers();
  struct Sink {
    uint8_t* buffer;
    void Store(int64_t at, uint32_t x) { buffer[at] = uint8_t(x); }
  } sink{buffer.data()};
  MQEncoderLocal<Sink> r(registers, sink);
  std::vector<MQState> states(4, kMQFirstState);
  for (size_t i = 0; i < decisions.size(); ++i)
    MQEncodeEven<Keep>(r, states[size_t(contexts[i])], uint32_t(decisions[i]));
  r.Store();
  enc.Load(registers);
  buffer.resize(size_t(registers.l));
  EXPECT_TRUE(enc.AttachBuffer(&buffer));
  enc.Terminate();
  buffer.resize(size_t(enc.StoredLength()));
  return buffer;
}

TEST(MQCoder, BranchFreeEncoderStepStoresTheCodersBytes) {
  // Four contexts of different skew, so that every context sees MPS and LPS decisions with and
  // without an exchange of the intervals, carries and 0xFF bytes; each selection policy must store
  // the bytes of the coder's own step.
  const double oneRates[] = {0.01, 0.2, 0.5, 0.95};
  std::mt19937 rng(17);
  std::vector<int> decisions(80000), contexts(decisions.size());
  for (size_t i = 0; i < decisions.size(); ++i) {
    contexts[i] = int(rng() % 4);
    decisions[i] = std::bernoulli_distribution(oneRates[contexts[i]])(rng) ? 1 : 0;
  }
  const std::vector<uint8_t> expected = EncodeAll(decisions, contexts).buffer;
  EXPECT_EQ(EncodeBranchFree<MQPortableKeep>(decisions, contexts), expected);
#ifdef KV_X86_KEEP
  EXPECT_EQ(EncodeBranchFree<MQX86Keep>(decisions, contexts), expected);
#endif
}

}  // namespace
}  // namespace korvanta
