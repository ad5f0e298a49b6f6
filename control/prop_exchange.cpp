/*
 * Implements the storage forms behind ExchangeLong, so that one sequence of calls can reset, load,
 * save or measure a control's properties. The stream form ignores names and relies on loading and
 * saving in the same order; the bag form looks values up by name. Failures are recorded in the
 * shared Ok flag, which is never set back.
 */
#include "control/prop_exchange.h"

namespace korvanta {

bool CDefaultsExchange::ExchangeLong(const wchar_t*, LONG* value, LONG defaultValue) {
  *value = defaultValue;
  return true;
}

bool CStreamExchange::ExchangeLong(const wchar_t*, LONG* value, LONG defaultValue) {
  unsigned char bytes[4];
  if (loading_) {
    ULONG got = 0;
    // A read can succeed with fewer than 4 bytes, so the count is checked too. After one failure
    // the stream is no longer read and later values take their defaults.
    if (!Ok() || FAILED(stream_->Read(bytes, 4, &got)) || got != 4) {
      Fail();
      *value = defaultValue;
      return false;
    }
    *value = static_cast<LONG>(static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
                               (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24));
    return true;
  }
  DWORD v = static_cast<DWORD>(*value);
  // Lowest byte first whatever the host's order: 0x00010203 is written as 03 02 01 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  ULONG put = 0;
  if (!Ok() || FAILED(stream_->Write(bytes, 4, &put)) || put != 4) Fail();
  return Ok();
}

bool CSizeExchange::ExchangeLong(const wchar_t*, LONG*, LONG) {
  bytes_ += 4;
  return true;
}

bool CBagExchange::ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) {
  return loading_ ? Load(name, value, defaultValue) : Save(name, *value);
}

bool CBagExchange::Load(const wchar_t* name, LONG* value, LONG defaultValue) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  *value = defaultValue;
  if (FAILED(bag_->Read(name, &v, log_))) return true;  // missing: default
  VARIANT n;
  VariantInit(&n);
  // Converts what the bag returned, so the text "12" loads as 12; an unconvertible value keeps the
  // default but marks the exchange as failed.
  bool ok = SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4));
  if (ok) *value = V_I4(&n);
  VariantClear(&n);
  VariantClear(&v);
  if (!ok) Fail();
  return ok;
}

bool CBagExchange::Save(const wchar_t* name, LONG value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = value;
  if (FAILED(bag_->Write(name, &v))) Fail();
  return Ok();
}

}  // namespace korvanta
