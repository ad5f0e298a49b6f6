// Property exchange: one code path for loading, saving, sizing and resetting a control's properties.
#ifndef KORVANTA_CONTROL_PROP_EXCHANGE_H
#define KORVANTA_CONTROL_PROP_EXCHANGE_H

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

namespace korvanta {

class CPropExchange {
 public:
  virtual ~CPropExchange() = default;
  virtual bool IsLoading() const = 0;
  // Exchanges a 32-bit value; on loading a missing value takes the default.
  virtual bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) = 0;
  // False once a value could not be read or written.
  bool Ok() const { return ok_; }

 protected:
  void Fail() { ok_ = false; }

 private:
  bool ok_ = true;
};

// Loads every value's default.
class CDefaultsExchange final : public CPropExchange {
 public:
  bool IsLoading() const override { return true; }
  bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) override;
};

// Stream form: each value as 4 bytes, little-endian, in exchange order.
class CStreamExchange final : public CPropExchange {
 public:
  CStreamExchange(IStream* stream, bool loading) : stream_(stream), loading_(loading) {}
  bool IsLoading() const override { return loading_; }
  bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) override;

 private:
  IStream* stream_;
  bool loading_;
};

// Counts the bytes the stream form needs.
class CSizeExchange final : public CPropExchange {
 public:
  bool IsLoading() const override { return false; }
  bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) override;
  ULONG Bytes() const { return bytes_; }

 private:
  ULONG bytes_ = 0;
};

// Property bag form: named 32-bit values; a missing value loads its default.
class CBagExchange final : public CPropExchange {
 public:
  CBagExchange(IPropertyBag* bag, IErrorLog* log, bool loading) : bag_(bag), log_(log), loading_(loading) {}
  bool IsLoading() const override { return loading_; }
  bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) override;

 private:
  bool Load(const wchar_t* name, LONG* value, LONG defaultValue);
  bool Save(const wchar_t* name, LONG value);

  IPropertyBag* bag_;
  IErrorLog* log_;
  bool loading_;
};

}  // namespace korvanta

#endif
