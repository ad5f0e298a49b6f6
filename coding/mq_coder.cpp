// MQ coder: byte output, termination procedures and decoder initialisation.
#include "coding/mq_coder.h"

#include <exception>

namespace korvanta {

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

bool CMQEncoder::Grow() {
  if (growable_ == nullptr || overflow_) return false;
  const uint64_t need = uint64_t(l_) + 1;
  uint64_t size = uint64_t(capacity_) * 2;
  if (size < 4096) size = 4096;
  if (size < need) size = need;
  if (size > growable_->max_size()) return false;
  try {
    growable_->resize(size_t(size));
  } catch (const std::exception&) {
    return false;
  }
  buffer_ = growable_->data();
  capacity_ = int64_t(growable_->size());
  return true;
}

void CMQEncoder::ResetRegisters() {
  a_ = 0x8000;
  c_ = 0;
  b_ = 0;
  ct_ = 12;
}

void CMQEncoder::Reset() {
  ResetRegisters();
  ResetContexts();
  p_ = -1;
  f_ = true;
  l_ = 0;
  overflow_ = false;
}

void CMQEncoder::ResetContexts() {
  for (size_t i = 0; i < contexts_.size(); ++i) contexts_[i] = uint16_t(2 * initialStates_[i]);
}

void CMQEncoder::ByteOut() {
  if (p_ < 0) {
    // First byte of the segment: it replaces the empty byte ahead of the codeword.
    b_ = c_ >> 19;
    c_ &= 0x7FFFF;
    ct_ = 8;
    p_ = 0;
    return;
  }
  if (b_ == 0xFF) {
    if (f_) Store(0xFF);
    f_ = true;
    b_ = c_ >> 20;
    c_ &= 0xFFFFF;
    ct_ = 7;
    return;
  }
  if (c_ < 0x8000000) {
    Put(b_);
    b_ = c_ >> 19;
    c_ &= 0x7FFFF;
    ct_ = 8;
    return;
  }
  ++b_;
  if (b_ == 0xFF) {
    if (f_) Store(0xFF);
    f_ = true;
    c_ &= 0x7FFFFFF;
    b_ = c_ >> 20;
    c_ &= 0xFFFFF;
    ct_ = 7;
  } else {
    Put(b_);
    b_ = (c_ >> 19) & 0xFF;
    c_ &= 0x7FFFF;
    ct_ = 8;
  }
}

void CMQEncoder::TerminateZero() {
  const uint32_t t = c_ + a_;
  c_ |= 0xFFFF;
  if (c_ >= t) c_ -= 0x8000;
  int32_t k = 27 - ct_;
  do {
    c_ <<= ct_;
    k -= (b_ == 0xFF) ? 7 : 8;
    ByteOut();
  } while (k > 0);
  b_ |= (1u << -k) - 1u;
  if (b_ != 0xFF) Put(b_);
}

void CMQEncoder::TerminateOne() {
  // Whether b is still the empty byte ahead of the codeword; storing the owed lead byte does
  // not change that.
  bool emptyAhead = p_ < 0;
  uint32_t lo = c_ << ct_;
  uint32_t hi = (c_ + a_) << ct_;
  int32_t b = int32_t(b_);
  int32_t h = int32_t(b_);
  if (lo & 0x8000000u) {
    if (b_ == 0xFF) {
      b = int32_t(lo >> 20);
      h = int32_t(hi >> 20);
      lo = (lo & 0xFFFFF) << 7;
      hi = (hi & 0xFFFFF) << 7;
      f_ = true;
    } else {
      b = int32_t(b_) + 1;
      lo &= ~0x8000000u;
    }
  }
  if (hi & 0x8000000u) {
    h += 1;
    hi &= ~0x8000000u;
  }
  for (;;) {
    bool stuff = false;
    if (f_) {
      if (b <= 0x7F && h > 0x7F) return;
      Store(0xFF);
      f_ = false;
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
        if (l_ < capacity_ || Grow())
          buffer_[l_] = uint8_t(b);
        else
          overflow_ = true;
        ++l_;
      }
      ++p_;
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
    f_ = true;
  }
}

void CMQEncoder::TerminateFlush(bool setBits) {
  c_ <<= ct_;
  int32_t k = 12 - ct_;
  while (k > 0) {
    ByteOut();
    c_ <<= ct_;
    k -= ct_;
  }
  if (setBits && k < 0) b_ |= (1u << -k) - 1u;
  if (p_ < 0) {
    b_ = c_ >> 19;
    c_ &= 0x7FFFF;
    ct_ = 8;
    p_ = 0;
  } else if (b_ == 0xFF) {
    // nothing stored
  } else if (c_ < 0x8000000) {
    Put(b_);
  } else {
    ++b_;
    if (b_ != 0xFF) Put(b_);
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
  const int64_t stored = p_;
  ResetRegisters();
  f_ = false;
  p_ = -1;
  return stored;
}

CMQDecoder::CMQDecoder(int32_t contexts)
    : contexts_(size_t(contexts > 0 ? contexts : 1)), initialStates_(contexts_.size(), 0) {
  ResetContexts();
}

void CMQDecoder::ClearInitialStates() {
  for (uint8_t& s : initialStates_) s = 0;
}

void CMQDecoder::ResetContexts() {
  for (size_t i = 0; i < contexts_.size(); ++i) contexts_[i] = uint16_t(2 * initialStates_[i]);
}

void CMQDecoder::AttachData(const uint8_t* data, size_t length) {
  data_ = data;
  length_ = data == nullptr ? 0 : length;
  position_ = 0;
}

void CMQDecoder::ByteIn() {
  if (m_) {
    ct_ = 8;
    return;
  }
  const uint32_t b = NextByte();
  if (b_ == 0xFF) {
    b_ = b;
    if (b > 0x8F) {
      m_ = true;
      ct_ = 8;
    } else {
      c_ += 0xFE00 - (b << 9);
      ct_ = 7;
    }
  } else {
    b_ = b;
    c_ += 0xFF00 - (b << 8);
    ct_ = 8;
  }
}

void CMQDecoder::Start() {
  m_ = false;
  b_ = NextByte();
  c_ = (b_ ^ 0xFF) << 16;
  const uint32_t b = NextByte();
  if (b_ == 0xFF) {
    b_ = b;
    if (b > 0x8F) {
      m_ = true;
      ct_ = 8;
    } else {
      c_ += 0xFE00 - (b << 9);
      ct_ = 7;
    }
  } else {
    b_ = b;
    c_ += 0xFF00 - (b << 8);
    ct_ = 8;
  }
  c_ <<= 7;
  ct_ -= 7;
  a_ = 0x8000;
}

}  // namespace korvanta
