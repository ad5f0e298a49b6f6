// Adaptive binary arithmetic coder (MQ): CMQEncoder and CMQDecoder code one decision at a time with
// the same inline steps the tile coders run on registers kept in locals (mq_encoder_steps.h,
// mq_decoder_steps.h; tables in mq_tables.h).
#ifndef KORVANTA_CODING_MQ_CODER_H
#define KORVANTA_CODING_MQ_CODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/mq_decoder_steps.h"
#include "coding/mq_encoder_steps.h"
#include "coding/mq_tables.h"

namespace korvanta {

class CMQEncoder {
 public:
  explicit CMQEncoder(int32_t contexts);

  // 0 to 3; any other value leaves the mode as it is.
  void SetTermination(int32_t mode) {
    if (mode >= 0 && mode <= 3) mode_ = mode;
  }
  int32_t Termination() const { return mode_; }

  // The owner's buffer; bytes beyond capacity are counted but not stored (see Overflowed).
  bool AttachBuffer(uint8_t* buffer, size_t capacity);
  // The owner's growable buffer: when it is full it is enlarged; Overflowed only when that fails.
  bool AttachBuffer(std::vector<uint8_t>* growable);
  void Reset();
  void ResetContexts();

  void Encode(int32_t d, int32_t cx) {
    Sink out{this};
    MQEncoderLocal<Sink> r(r_, out);
    MQEncode(r, contexts_[size_t(cx)], uint32_t(d));
    r.Store();
  }

  // Ends the segment; returns the bytes stored during it (lead byte included).
  int64_t Terminate();
  // Bytes stored since the last Reset, lead byte included.
  int64_t StoredLength() const { return r_.l; }
  // A byte could not be stored because the buffer was full.
  bool Overflowed() const { return overflow_; }

  // The registers, for coders that run the steps on a local copy (then Load it back).
  const MQEncoderRegisters& Registers() const { return r_; }
  void Load(const MQEncoderRegisters& r) { r_ = r; }
  // Folded state of context cx, for the same use.
  uint16_t ContextState(int32_t cx) const { return contexts_[size_t(cx)]; }

 private:
  struct Sink {
    CMQEncoder* e;
    void Store(int64_t at, uint32_t x) {
      if (at < e->capacity_ || e->Grow(at))
        e->buffer_[at] = uint8_t(x);
      else
        e->overflow_ = true;
    }
  };
  bool Grow(int64_t at);
  void TerminateZero();
  void TerminateOne();
  void TerminateFlush(bool setBits);
  void ResetRegisters();

  std::vector<uint16_t> contexts_;       // folded state index per context
  std::vector<uint8_t> initialStates_;   // always 0: every context starts in state 0, MPS 0
  MQEncoderRegisters r_;
  int32_t mode_ = 0;
  uint8_t* buffer_ = nullptr;
  int64_t capacity_ = 0;
  std::vector<uint8_t>* growable_ = nullptr;
  bool overflow_ = false;
};

class CMQDecoder {
 public:
  explicit CMQDecoder(int32_t contexts);

  void ClearInitialStates();
  void ResetContexts();
  // Reads never go beyond data + length; past the end the decoder sees 0xFF bytes.
  void AttachData(const uint8_t* data, size_t length);
  void Start() { MQStart(r_, in_); }
  int32_t Decode(int32_t cx) {
    MQDecoderLocal r(r_, in_);
    const uint32_t d = MQDecode(r, contexts_[size_t(cx)]);
    r.Store();
    return int32_t(d);
  }

 private:
  std::vector<uint16_t> contexts_;
  std::vector<uint8_t> initialStates_;
  MQDecoderRegisters r_;
  MQInput in_;
};

}  // namespace korvanta

#endif
