// MQ coder: buffers, termination procedures and decoder initialisation.
#include "coding/mq_coder.h"

#include <exception>

namespace korvanta {

// A count below 1 is raised to 1, so contexts_ is never empty. initialStates_ takes its size from
// contexts_, which must stay declared first.
CMQEncoder::CMQEncoder(int32_t contexts)
    : contexts_(size_t(contexts > 0 ? contexts : 1)), initialStates_(contexts_.size(), 0) {
  Reset();
}

bool CMQEncoder::AttachBuffer(uint8_t* buffer, size_t capacity) {
  buffer_ = buffer;
  growable_ = nullptr;
  if (buffer == nullptr) return false;
  capacity_ = int64_t(capacity);
  return true;
}

// The room is the vector's size, not its capacity. Storing goes on at r_.l, so only Reset brings
// it back to index 0.
bool CMQEncoder::AttachBuffer(std::vector<uint8_t>* growable) {
  growable_ = growable;
  if (growable == nullptr) {
    buffer_ = nullptr;
    capacity_ = 0;
    return false;
  }
  buffer_ = growable->data();
  capacity_ = int64_t(growable->size());
  return true;
}

bool CMQEncoder::Grow(int64_t at) {
  // After one lost byte no further growth is tried.
  if (growable_ == nullptr || overflow_) return false;
  const uint64_t need = uint64_t(at) + 1;
  uint64_t size = uint64_t(capacity_) * 2;
  if (size < 4096) size = 4096;
  if (size < need) size = need;
  if (size > growable_->max_size()) return false;
  try {
    growable_->resize(size_t(size));
  } catch (const std::exception&) {
    return false;
  }
  // resize may move the bytes, so the pointer is taken again.
  buffer_ = growable_->data();
  capacity_ = int64_t(growable_->size());
  return true;
}

void CMQEncoder::ResetRegisters() {
  r_.a = 0x8000;
  r_.c = 0;
  r_.b = 0;
  r_.ct = 12;
}

void CMQEncoder::Reset() {
  ResetRegisters();
  ResetContexts();
  r_.p = -1;
  // Owes the lead 0xFF, stored ahead of the first real byte; Terminate clears this, so later
  // segments get none.
  r_.f = true;
  r_.l = 0;
  overflow_ = false;
}

void CMQEncoder::ResetContexts() {
  for (size_t i = 0; i < contexts_.size(); ++i) contexts_[i] = uint16_t(2 * initialStates_[i]);
}

void CMQEncoder::TerminateZero() {
  Sink out{this};
  const uint32_t t = r_.c + r_.a;
  r_.c |= 0xFFFF;
  // Keeps C below the interval's top while its low bits are ones: C = 0, A = 0x8000 gives 0xFFFF,
  // then 0x7FFF.
  if (r_.c >= t) r_.c -= 0x8000;
  int32_t k = 27 - r_.ct;
  do {
    r_.c <<= r_.ct;
    k -= (r_.b == 0xFF) ? 7 : 8;
    MQByteOut(r_, out);
  } while (k > 0);
  // The last -k bits of b are not needed and become ones; k = -1 sets one bit. A final 0xFF is
  // dropped, since the decoder reads 0xFF past the end.
  r_.b |= (1u << -k) - 1u;
  if (r_.b != 0xFF) MQPut(r_, out, r_.b);
}

// Follows both ends of the interval, lo with byte b and hi with byte h, and stores bytes of the
// lower end until the 0xFF bytes read past the end fall inside.
void CMQEncoder::TerminateOne() {
  Sink out{this};
  // Whether b is still the empty byte ahead of the codeword; storing the owed lead byte does
  // not change that.
  bool emptyAhead = r_.p < 0;
  uint32_t lo = r_.c << r_.ct;
  uint32_t hi = (r_.c + r_.a) << r_.ct;
  int32_t b = int32_t(r_.b);
  int32_t h = int32_t(r_.b);
  if (lo & 0x8000000u) {
    if (r_.b == 0xFF) {
      b = int32_t(lo >> 20);
      h = int32_t(hi >> 20);
      lo = (lo & 0xFFFFF) << 7;
      hi = (hi & 0xFFFFF) << 7;
      r_.f = true;
    } else {
      b = int32_t(r_.b) + 1;
      lo &= ~0x8000000u;
    }
  }
  if (hi & 0x8000000u) {
    h += 1;
    hi &= ~0x8000000u;
  }
  for (;;) {
    bool stuff = false;
    if (r_.f) {
      if (b <= 0x7F && h > 0x7F) return;
      MQStore(r_, out, 0xFF);
      r_.f = false;
    } else {
      if (b > 0xFF)
        stuff = true;
      else if (h > 0xFF)
        return;
    }
    if (!stuff && b < 0xFF) {
      if (emptyAhead) {
        emptyAhead = false;  // the empty byte ahead of the codeword is never stored
      } else {
        out.Store(r_.l, uint32_t(b));
        ++r_.l;
      }
      ++r_.p;
      // The lead of h over b carries into the next byte: a lead of 1 and next bits 0x20 give
      // 0x120, above 0xFF, which can end the loop. b must still hold the old byte here.
      h = int32_t((uint32_t(h - b) << 8) | ((hi >> 19) & 0xFF));
      hi = (hi & 0x7FFFF) << 8;
      b = int32_t((lo >> 19) & 0xFF);
      lo = (lo & 0x7FFFF) << 8;
      continue;
    }
    h = int32_t((uint32_t(h - b) << 7) | ((hi >> 20) & 0x7F));
    hi = (hi & 0xFFFFF) << 7;
    b = int32_t((lo >> 20) & 0x7F);
    lo = (lo & 0xFFFFF) << 7;
    r_.f = true;
  }
}

void CMQEncoder::TerminateFlush(bool setBits) {
  Sink out{this};
  r_.c <<= r_.ct;
  int32_t k = 12 - r_.ct;
  while (k > 0) {
    MQByteOut(r_, out);
    r_.c <<= r_.ct;
    k -= r_.ct;
  }
  if (setBits && k < 0) r_.b |= (1u << -k) - 1u;
  // No byte out has happened yet, so nothing is stored and Terminate returns 0.
  if (r_.p < 0) {
    r_.b = r_.c >> 19;
    r_.c &= 0x7FFFF;
    r_.ct = 8;
    r_.p = 0;
  } else if (r_.b == 0xFF) {
    // nothing stored
  } else if (r_.c < 0x8000000) {
    MQPut(r_, out, r_.b);
  } else {
    ++r_.b;
    if (r_.b != 0xFF) MQPut(r_, out, r_.b);
  }
}

int64_t CMQEncoder::Terminate() {
  switch (mode_) {
    case 1:
      TerminateOne();
      break;
    case 2:
      TerminateFlush(true);
      break;
    case 3:
      TerminateFlush(false);
      break;
    default:
      TerminateZero();
      break;
  }
  // Read before p is reset. Contexts and r_.l are kept, so the next segment continues in the same
  // buffer.
  const int64_t stored = r_.p;
  ResetRegisters();
  r_.f = false;
  r_.p = -1;
  return stored;
}

// Loads C with inverted bytes from r.position on, without rewinding: a second byte 0x12 after a
// non-0xFF byte adds 0xED00, and 0xFF adds nothing.
void MQStart(MQDecoderRegisters& r, const MQInput& in) {
  r.marker = false;
  r.b = r.position < in.length ? in.data[r.position++] : 0xFFu;
  r.c = (r.b ^ 0xFF) << 16;
  const uint32_t b = r.position < in.length ? in.data[r.position++] : 0xFFu;
  if (r.b == 0xFF) {
    r.b = b;
    if (b > 0x8F) {
      r.marker = true;
      r.ct = 8;
    } else {
      r.c += 0xFE00 - (b << 9);
      r.ct = 7;
    }
  } else {
    r.b = b;
    r.c += 0xFF00 - (b << 8);
    r.ct = 8;
  }
  r.c <<= 7;
  r.ct -= 7;
  r.a = 0x8000;
}

CMQDecoder::CMQDecoder(int32_t contexts)
    : contexts_(size_t(contexts > 0 ? contexts : 1)), initialStates_(contexts_.size(), 0) {
  ResetContexts();
}

void CMQDecoder::ClearInitialStates() {
  // contexts_ changes only at the next ResetContexts.
  for (uint8_t& s : initialStates_) s = 0;
}

void CMQDecoder::ResetContexts() {
  for (size_t i = 0; i < contexts_.size(); ++i) contexts_[i] = uint16_t(2 * initialStates_[i]);
}

void CMQDecoder::AttachData(const uint8_t* data, size_t length) {
  in_.data = data;
  // Null data counts as empty, so the pointer is not read. Start must follow to load the
  // registers.
  in_.length = data == nullptr ? 0 : length;
  r_.position = 0;
}

}  // namespace korvanta
