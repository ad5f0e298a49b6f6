// C++ COM client of the Korvanta control: the five dispatch methods, argument coercion, the ratio rule
// with its message box, the memory methods' bounds, the interface table, persistence and the type library.
//   kv_com_client DIR    DIR holds the inputs and the reference outputs of the Linux build (see run.sh)
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/korvanta_ids.h"
#include "tests/windows/wintest.h"

namespace {

using korvanta::kClsidKorvanta;

// Check takes a printf-style message, and its result can steer a test: several tests return or go
// to the next case when the check of their inputs fails.
TestLog g_log;
// Set once by main before a test runs and only read afterwards. It carries no trailing backslash,
// because In and Out add their own.
std::wstring g_dir;

std::wstring In(const std::wstring& name) { return g_dir + L"\\" + name; }
// The out directory is made by main, so paths from here may only be used after that call.
std::wstring Out(const std::wstring& name) { return g_dir + L"\\out\\" + name; }

// An empty file equals nothing, not even another empty file, so a zero-length output cannot pass
// by matching an empty reference. A failed read on either side also gives false.
bool SameFile(const std::wstring& a, const std::wstring& b) {
  std::vector<unsigned char> x, y;
  return ReadWholeFile(a, &x) && ReadWholeFile(b, &y) && !x.empty() && x == y;
}

// --- message box watcher: records and closes every message box of this process ---

struct BoxRecord {
  std::string caption;
  // The longest text found among the box's static children.
  std::string text;
  bool hasIcon = false;
};

// Dismisses message boxes from a second thread. The thread that calls the control is blocked
// inside MessageBox until someone presses OK, so without this watcher a refused ratio would hang
// the program. Tests read Count before and after a call and take the difference.
class BoxWatcher {
 public:
  BoxWatcher() : thread_([this] { Run(); }) {}
  // The join keeps the other members alive until the last pass over the windows has ended. A pass
  // that is closing a box can delay this by the 200 ms sleep in Top.
  ~BoxWatcher() {
    stop_ = true;
    thread_.join();
  }
  // Counts all boxes since construction and is never reset, so a single call is judged by the
  // difference of two readings.
  int Count() const { return count_.load(); }
  // Returns a copy made under the lock, because the watcher thread may replace the strings while
  // the test is still comparing them.
  BoxRecord Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  // EnumChildWindows callback that fills the BoxRecord passed in param. It returns TRUE on each
  // path so that the enumeration reaches the icon as well as the text, in whatever order they
  // come.
  static BOOL CALLBACK Child(HWND hwnd, LPARAM param) {
    auto* rec = reinterpret_cast<BoxRecord*>(param);
    char cls[64] = {0};
    GetClassNameA(hwnd, cls, sizeof cls);
    if (lstrcmpiA(cls, "Static") != 0) return TRUE;
    // The static control's type is a number in the low style bits, not a flag of its own, so the
    // mask has to be applied before comparing.
    if ((GetWindowLongW(hwnd, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      rec->hasIcon = true;
      return TRUE;
    }
    char text[512] = {0};
    GetWindowTextA(hwnd, text, sizeof text);
    // Keeping the longest text makes the result independent of the order of the children and
    // ignores empty labels.
    if (std::strlen(text) > rec->text.size()) rec->text = text;
    return TRUE;
  }
  // EnumWindows callback, run for each top-level window of the desktop. TRUE means go on, so
  // windows of other processes and other classes are simply passed over.
  static BOOL CALLBACK Top(HWND hwnd, LPARAM param) {
    auto* self = reinterpret_cast<BoxWatcher*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[64] = {0};
    GetClassNameA(hwnd, cls, sizeof cls);
    // #32770 is the system's window class for dialogs, which message boxes share. Any visible
    // top-level dialog of this process therefore counts as a message box while a watcher is alive.
    if (pid != GetCurrentProcessId() || std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(hwnd)) return TRUE;
    BoxRecord rec;
    char caption[256] = {0};
    GetWindowTextA(hwnd, caption, sizeof caption);
    rec.caption = caption;
    EnumChildWindows(hwnd, &BoxWatcher::Child, reinterpret_cast<LPARAM>(&rec));
    {
      // The lock covers just the assignment; the window queries above work on the local record, so
      // Last is not held up by them.
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->last_ = rec;
    }
    // Raised after the record is stored and before the box is dismissed. When the blocked call
    // returns, both Count and Last therefore already describe its box.
    ++self->count_;
    // Acts like a press of the OK button. Posting rather than sending keeps this thread from
    // waiting on the thread that owns the box.
    PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
    Sleep(200);  // let the box close before it is seen again
    return TRUE;
  }
  // Polls about every 30 ms. The stop flag is looked at between passes only, so a pass under way
  // is completed first.
  void Run() {
    while (!stop_) {
      EnumWindows(&BoxWatcher::Top, reinterpret_cast<LPARAM>(this));
      Sleep(30);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mutex_;
  BoxRecord last_;
  // Declared last because members are initialised in order of declaration: the thread starts using
  // the flag, the counter and the mutex as soon as it is constructed.
  std::thread thread_;
};

// --- dispatch helpers ---

struct Arg {
  VARIANT v;
  Arg() { VariantInit(&v); }
  // Frees a BSTR held by the variant. For a VT_BYREF variant VariantClear leaves the target alone,
  // so buffers and variables passed by reference stay with the test.
  ~Arg() { VariantClear(&v); }
  // A copy would hold the same BSTR and free it a second time.
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;
};

// Builds an argument list in the order of the method's declaration. The adders return the object
// itself so that calls can be chained, and a temporary Args lives until the end of the full
// expression, which covers the whole Invoke.
class Args {
 public:
  // The BSTR is a copy owned by the new item. An empty string gives an allocated BSTR of length 0,
  // which is a different input from the null BSTR made by Null.
  Args& Str(const std::wstring& s) {
    VARIANT& v = Add();
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *this;
  }
  Args& Null() {  // a null BSTR
    VARIANT& v = Add();
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = nullptr;
    return *this;
  }
  Args& R4(float f) {
    VARIANT& v = Add();
    V_VT(&v) = VT_R4;
    V_R4(&v) = f;
    return *this;
  }
  Args& R8(double d) {
    VARIANT& v = Add();
    V_VT(&v) = VT_R8;
    V_R8(&v) = d;
    return *this;
  }
  Args& I4(LONG l) {
    VARIANT& v = Add();
    V_VT(&v) = VT_I4;
    V_I4(&v) = l;
    return *this;
  }
  Args& I2(SHORT s) {
    VARIANT& v = Add();
    V_VT(&v) = VT_I2;
    V_I2(&v) = s;
    return *this;
  }
  Args& Bool(bool b) {
    VARIANT& v = Add();
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = b ? VARIANT_TRUE : VARIANT_FALSE;
    return *this;
  }
  // The pointer is borrowed, and its real type is lost: byte buffers go through here because the
  // interface declares them as short*. A null p gives a by-reference variant with a null address,
  // which the refusal tests rely on.
  Args& Ptr(void* p) {  // short* as VT_I2 | VT_BYREF
    VARIANT& v = Add();
    V_VT(&v) = VT_I2 | VT_BYREF;
    V_I2REF(&v) = static_cast<SHORT*>(p);
    return *this;
  }
  // The target must outlive the call and remains the caller's to clear.
  Args& Ref(VARIANT* target) {  // a variable passed by reference, as scripting clients do
    VARIANT& v = Add();
    V_VT(&v) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(&v) = target;
    return *this;
  }
  size_t Size() const { return items_.size(); }
  // Arguments in rgvarg order (last argument first).
  std::vector<VARIANT> Reversed() const {
    // These are bitwise copies that share the BSTRs of items_. They must not be cleared, and they
    // are valid only as long as this Args.
    std::vector<VARIANT> out;
    // The test comes before the decrement, so an empty list ends at once instead of wrapping the
    // unsigned index. For (source, target) the result is target at index 0 and source at index 1.
    for (size_t i = items_.size(); i-- > 0;) out.push_back(items_[i]->v);
    return out;
  }
  ~Args() {
    for (Arg* a : items_) delete a;
  }
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

 private:
  // Each item is allocated on its own, so the returned reference stays valid when the vector of
  // pointers grows. The variant is VT_EMPTY until the caller sets its type.
  VARIANT& Add() {
    items_.push_back(new Arg());
    return items_.back()->v;
  }
  std::vector<Arg*> items_;
};

struct CallResult {
  HRESULT hr = E_FAIL;
  VARIANT value;
  // Preset to a value that is no argument index, so an index the callee never stored cannot pass
  // for argument 0.
  UINT argErr = 0xFFFFFFFF;
  CallResult() { VariantInit(&value); }
  ~CallResult() { VariantClear(&value); }
  // A result of another type becomes -12345, a number no check expects, so a wrong result type
  // fails the test instead of being read as an integer.
  LONG Long() const { return V_VT(&value) == VT_I4 ? V_I4(&value) : -12345; }
};

// Invoke pairs rgdispidNamedArgs[i] with rgvarg[i], and named arguments come first in rgvarg. As
// Args is reversed here, a caller adds the named arguments last and lists their DISPIDs from the
// last one added backwards.
void Call(IDispatch* d, DISPID id, const Args& args, CallResult* r, WORD flags = DISPATCH_METHOD,
          const std::vector<DISPID>& named = {}) {
  std::vector<VARIANT> rg = args.Reversed();
  DISPPARAMS params;
  params.cArgs = static_cast<UINT>(rg.size());
  params.rgvarg = rg.empty() ? nullptr : rg.data();
  params.cNamedArgs = static_cast<UINT>(named.size());
  // DISPPARAMS has no const members, hence the cast; the list is only input to the call.
  params.rgdispidNamedArgs = named.empty() ? nullptr : const_cast<DISPID*>(named.data());
  EXCEPINFO excep;
  std::memset(&excep, 0, sizeof excep);
  r->hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &r->value, &excep, &r->argErr);
}

// For methods that return a long. A failed HRESULT gives -1 and a wrong type -12345, both distinct
// from the 0 and 1 that the methods themselves report.
LONG CallLong(IDispatch* d, DISPID id, const Args& args) {
  CallResult r;
  Call(d, id, args, &r);
  return SUCCEEDED(r.hr) ? r.Long() : -1;
}

// Compared byte for byte with what GetWindowTextA returns, so the compiler's execution character
// set must encode this literal as the process's ANSI code page does. With any other encoding the
// text check fails even if the box is right.
const char kRatioMessage[] = "这个版本支持1,2,3,4,5,6,7,8,9,10,20,30,40,50,60,70,80,90,100倍的压缩";

// --- file methods ---

void TestFileMethods(IDispatch* d, BoxWatcher& boxes) {
  const std::wstring src = In(L"colour.bmp");

  // Ratio rule: accepted values compress (result 1, same bytes as the Linux build), refused ones show
  // the message box and write nothing.
  const struct {
    // The samples sit around the edges of the rule: 2.5 passes although the message lists whole
    // numbers only, 0 and -3 pass too, 10.5, 15 and 95 lie between two tens, and 110 lies above
    // 100.
    float ratio;
    bool accepted;
    const wchar_t* reference;
  } ratios[] = {{1.0f, true, L"ref_colour_r1.cmp"},   {2.5f, true, L"ref_colour_r2.5.cmp"},
                {10.0f, true, L"ref_colour_r10.cmp"}, {20.0f, true, L"ref_colour_r20.cmp"},
                {100.0f, true, L"ref_colour_r100.cmp"}, {0.0f, true, L"ref_colour_r0.cmp"},
                {-3.0f, true, L"ref_colour_r-3.cmp"},  {10.5f, false, nullptr},
                {15.0f, false, nullptr},              {95.0f, false, nullptr},
                {110.0f, false, nullptr}};
  for (const auto& c : ratios) {
    wchar_t name[64];
    // wsprintfW has no floating-point format, so the ratio goes into the name as an integer. The
    // factor 10 keeps 10.0 and 10.5 apart, as ratio_100 and ratio_105.
    wsprintfW(name, L"ratio_%d.cmp", static_cast<int>(c.ratio * 10));
    const std::wstring out = Out(name);
    // Removes the output of an earlier run; otherwise an old file could satisfy the comparison, or
    // make a refused ratio look as if it had written something.
    DeleteFileW(out.c_str());
    int before = boxes.Count();
    // Returns only after a box it raised has been dismissed, and the watcher counts before it
    // dismisses, so the difference taken next is final.
    LONG r = CallLong(d, 1, Args().Str(src).Str(out).R4(c.ratio).I4(1));
    int shown = boxes.Count() - before;
    if (c.accepted) {
      g_log.Check(r == 1 && shown == 0, "ratio %.1f accepted: result 1 (got %ld), no message box (%d shown)",
                  c.ratio, r, shown);
      g_log.Check(SameFile(out, In(c.reference)), "ratio %.1f: compressed file equals the Linux build's",
                  c.ratio);
    } else {
      BoxRecord box = boxes.Last();
      g_log.Check(r == 0 && shown == 1, "ratio %.1f refused: result 0 (got %ld), one message box (%d)", c.ratio, r,
                  shown);
      g_log.Check(box.text == kRatioMessage && box.caption == "Korvanta" && box.hasIcon,
                  "ratio %.1f: the message text (GBK), caption \"Korvanta\" (\"%s\") and an icon", c.ratio,
                  box.caption.c_str());
      g_log.Check(!FileExists(out), "ratio %.1f: nothing written", c.ratio);
    }
  }

  // A NaN ratio is not refused either; the codec then codes without a byte budget.
  {
    int before = boxes.Count();
    // There is no reference file for this case; only the result and the absence of a box are
    // checked.
    LONG r = CallLong(d, 1, Args().Str(src).Str(Out(L"ratio_nan.cmp")).R4(std::nanf("")).I4(1));
    g_log.Check(r == 1 && boxes.Count() == before, "ratio NaN accepted: result 1 (got %ld), no message box", r);
  }

  // Coercion as scripting clients call: VT_R8 ratio, VT_I2 kind, paths in variables by reference.
  {
    // Owned by this block: the by-reference arguments only point at these two variants, so they
    // are cleared by hand after the last use.
    VARIANT srcVar, outVar;
    VariantInit(&srcVar);
    VariantInit(&outVar);
    V_VT(&srcVar) = VT_BSTR;
    V_BSTR(&srcVar) = SysAllocString(src.c_str());
    const std::wstring out = Out(L"coerced.cmp");
    V_VT(&outVar) = VT_BSTR;
    V_BSTR(&outVar) = SysAllocString(out.c_str());
    // 2.5 is exact in both float and double, so the narrowing to the float parameter loses nothing
    // and the output can be compared with the reference for 2.5f.
    LONG r = CallLong(d, 1, Args().Ref(&srcVar).Ref(&outVar).R8(2.5).I2(1));
    g_log.Check(r == 1 && SameFile(out, In(L"ref_colour_r2.5.cmp")),
                "VT_VARIANT|VT_BYREF paths, VT_R8 2.5, VT_I2 kind: same bytes as ratio 2.5");
    LONG r2 = CallLong(d, 1, Args().Str(src).Str(Out(L"coerced_str.cmp")).Str(L"2.5").Str(L"1"));
    g_log.Check(r2 == 1 && SameFile(Out(L"coerced_str.cmp"), In(L"ref_colour_r2.5.cmp")),
                "ratio and kind given as strings are coerced");
    VariantClear(&srcVar);
    VariantClear(&outVar);
  }

  // A Chinese path through a BSTR reaches the codec in code page 936.
  {
    const std::wstring zhSource = Out(L"源图像 测试.bmp");
    const std::wstring zhCompressed = Out(L"压缩文件.cmp");
    const std::wstring zhRestored = Out(L"还原图像.bmp");
    // FALSE allows overwriting, so a copy left by an earlier run does no harm.
    CopyFileW(src.c_str(), zhSource.c_str(), FALSE);
    LONG r = CallLong(d, 1, Args().Str(zhSource).Str(zhCompressed).R4(1.0f).I4(1));
    g_log.Check(r == 1 && SameFile(zhCompressed, In(L"ref_colour_r1.cmp")),
                "Chinese source and target paths: compressed, same bytes as the Linux build");
    // Reads the file written by the step before, so a failed compression makes this check fail as
    // well.
    r = CallLong(d, 2, Args().Str(zhCompressed).Str(zhRestored));
    g_log.Check(r == 1 && SameFile(zhRestored, In(L"ref_colour_r1.bmp")),
                "Chinese paths: decompressed, same bytes as the Linux build");
  }

  // Failures are reported as 0.
  {
    const std::wstring missing = Out(L"no such file.bmp");
    LONG r = CallLong(d, 1, Args().Str(missing).Str(Out(L"missing.cmp")).R4(1.0f).I4(1));
    g_log.Check(r == 0 && !FileExists(Out(L"missing.cmp")), "compressing a missing source: 0, no output");
    // lType counts from 1 and the codec's kind from 0, as the message below shows, so 3 stands for
    // kind 2.
    r = CallLong(d, 1, Args().Str(src).Str(Out(L"kind3.cmp")).R4(1.0f).I4(3));
    g_log.Check(r == 0, "lType 3 (kind 2) is refused by the image-file code: 0");
    // The source is a real, readable file, so the refusal comes from its content not matching the
    // announced type rather than from a missing input.
    r = CallLong(d, 1, Args().Str(In(L"colour.tif")).Str(Out(L"tiff_as_bmp.cmp")).R4(1.0f).I4(1));
    g_log.Check(r == 0, "a TIFF announced as BMP: 0");
    r = CallLong(d, 2, Args().Str(Out(L"no such file.cmp")).Str(Out(L"never.bmp")));
    g_log.Check(r == 0, "decompressing a missing file: 0");
    r = CallLong(d, 2, Args().Str(src).Str(Out(L"not_cmp.bmp")));
    g_log.Check(r == 0, "decompressing a file that is not a compressed file: 0");
  }

  // Empty and null paths are refused before the codec is called.
  {
    int before = boxes.Count();
    LONG r1 = CallLong(d, 1, Args().Str(L"").Str(Out(L"empty.cmp")).R4(1.0f).I4(1));
    LONG r2 = CallLong(d, 1, Args().Str(src).Null().R4(1.0f).I4(1));
    // 15 is a ratio that would bring up the message box. With empty paths no box may appear, which
    // shows that the paths are checked before the ratio.
    LONG r3 = CallLong(d, 1, Args().Str(L"").Str(L"").R4(15.0f).I4(1));
    LONG r4 = CallLong(d, 2, Args().Null().Str(Out(L"empty.bmp")));
    LONG r5 = CallLong(d, 2, Args().Str(In(L"ref_colour_r1.cmp")).Str(L""));
    g_log.Check(r1 == 0 && r2 == 0 && r3 == 0 && r4 == 0 && r5 == 0 && boxes.Count() == before &&
                    !FileExists(Out(L"empty.cmp")) && !FileExists(Out(L"empty.bmp")),
                "empty or null paths: 0, no message box, nothing written");
  }
}

// --- memory methods ---

std::vector<unsigned char> Load(const std::wstring& path) {
  // The outcome of the read is not passed on: callers have to look at the size of the vector
  // before using it.
  std::vector<unsigned char> data;
  ReadWholeFile(path, &data);
  return data;
}

void TestMemoryMethods(IDispatch* d) {
  const LONG W = 300, H = 200;  // the raw pictures made by run.sh
  // Extra bytes behind each buffer's permitted size. They belong to the vector, so an overrun of
  // up to 4096 bytes shows up as a changed fill value instead of damaging the heap.
  const size_t guard = 4096;
  const unsigned char kGuard = 0xA5;
  struct Case {
    const wchar_t* source;
    LONG bitplanes, bands;
    // The meaning depends on flag: with 0 it is a compression ratio, with 2 a quality.
    float value;
    LONG flag;
    const wchar_t* stream;
    const wchar_t* decoded;
  } const cases[] = {
      {L"colour.raw", 24, 3, 1.0f, 0, L"ref_colour_raw_r1.str", L"ref_colour_raw_r1.raw"},
      {L"colour.raw", 24, 3, 10.0f, 0, L"ref_colour_raw_r10.str", L"ref_colour_raw_r10.raw"},
      {L"grey.raw", 8, 1, 8.0f, 2, L"ref_grey_raw_q8.str", L"ref_grey_raw_q8.raw"},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> src = Load(In(c.source));
    std::vector<unsigned char> refStream = Load(In(c.stream));
    std::vector<unsigned char> refDecoded = Load(In(c.decoded));
    // The room the method may use, the same as the raw picture: 300 x 200 x 3 = 180000 bytes for
    // colour and 60000 for grey. The cast comes first so that the product is formed in size_t.
    const size_t capacity = size_t(W) * H * c.bands;
    const std::string name = Narrow(c.source) + (c.flag ? " quality " : " ratio ") + std::to_string(c.value);
    if (!g_log.Check(src.size() == capacity && !refStream.empty() && refDecoded.size() == capacity,
                     "%s: inputs present", name.c_str()))
      continue;
    std::vector<unsigned char> dest(capacity + guard, kGuard);
    // Height goes before width here and in DeCompressImageMemoryOut. Swapped values would keep the
    // byte count and so pass a test of sizes alone.
    LONG length = CallLong(d, 3,
                           Args().Ptr(src.data()).I4(H).I4(W).I4(c.bitplanes).I4(c.bands).Ptr(dest.data())
                               .R4(c.value).I4(c.flag));
    // The length is compared first, so memcmp runs only when the stream has exactly the
    // reference's size.
    g_log.Check(length == static_cast<LONG>(refStream.size()) &&
                    std::memcmp(dest.data(), refStream.data(), refStream.size()) == 0,
                "%s: stream of %ld bytes, same bytes as the Linux build (%u)", name.c_str(), length,
                static_cast<unsigned>(refStream.size()));
    bool guardOk = true;
    // Starts at capacity, not at the end of the stream: what happens to the unused bytes in
    // between is left open.
    for (size_t i = capacity; i < dest.size(); ++i) guardOk = guardOk && dest[i] == kGuard;
    g_log.Check(guardOk, "%s: nothing written beyond iHeight x iWidth x iBands", name.c_str());

    std::vector<unsigned char> image(capacity + guard, kGuard);
    CallResult r;
    // The method is told neither the stream's length nor the number of bands. It returns void, so
    // the value must still be VT_EMPTY.
    Call(d, 4, Args().Ptr(dest.data()).Ptr(image.data()).I4(H).I4(W), &r);
    g_log.Check(r.hr == S_OK && V_VT(&r.value) == VT_EMPTY && std::memcmp(image.data(), refDecoded.data(), capacity) == 0,
                "%s: decompressed image equals the Linux build's, no result value", name.c_str());
    guardOk = true;
    for (size_t i = capacity; i < image.size(); ++i) guardOk = guardOk && image[i] == kGuard;
    g_log.Check(guardOk, "%s: decompression writes nothing beyond the image", name.c_str());

    // Too little room by the caller's own sizes: nothing is written.
    std::vector<unsigned char> small(capacity, kGuard);
    // Declares 199 rows for a picture of 200 while the buffer keeps its full size, so a decoder
    // that ignored the declared height would be seen in the fill bytes rather than overrun the
    // memory.
    Call(d, 4, Args().Ptr(dest.data()).Ptr(small.data()).I4(H - 1).I4(W), &r);
    bool untouched = true;
    for (unsigned char b : small) untouched = untouched && b == kGuard;
    g_log.Check(untouched, "%s: decompression into a smaller declared image writes nothing", name.c_str());
  }

  // A stream that would not fit the source's size: 0, and the destination's room is kept.
  {
    const LONG n = 8;
    std::vector<unsigned char> noise(n * n);
    // A fixed seed gives the same noise in each run. Unsigned arithmetic wraps by definition, and
    // the byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat
    // quickly.
    unsigned seed = 12345;
    for (auto& b : noise) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<unsigned char>(seed >> 16);
    }
    std::vector<unsigned char> dest(n * n + guard, kGuard);
    // The room is 8 x 8 x 1 = 64 bytes. With the 36-byte header and 52-byte records used in
    // TestStreamAtEndOfMemory, the header and a single record already need 88.
    LONG length = CallLong(d, 3, Args().Ptr(noise.data()).I4(n).I4(n).I4(8).I4(1).Ptr(dest.data()).R4(1.0f).I4(0));
    bool guardOk = true;
    // Only bytes from 64 on are checked; the room itself may have been written to before the codec
    // gave up.
    for (size_t i = n * n; i < dest.size(); ++i) guardOk = guardOk && dest[i] == kGuard;
    g_log.Check(length == 0 && guardOk, "8 x 8 noise, lossless: stream does not fit, 0 (got %ld), room kept",
                length);
  }

  // Null pointers, non-positive sizes and mismatched bands are refused before the codec is called.
  {
    std::vector<unsigned char> src(64 * 64 * 3, 100), dest(64 * 64 * 3 + guard, kGuard);
    const struct {
      const char* what;
      void* src;
      // 65536 x 65536 x 1 is 2^32, which becomes 0 in 32-bit arithmetic. That case can only be
      // refused if the size is worked out in a wider type or the factors are checked beforehand.
      LONG h, w, bitplanes, bands;
      void* dest;
    } bad[] = {
        {"null source", nullptr, 64, 64, 8, 1, dest.data()},
        {"null destination", src.data(), 64, 64, 8, 1, nullptr},
        {"zero height", src.data(), 0, 64, 8, 1, dest.data()},
        {"negative width", src.data(), 64, -64, 8, 1, dest.data()},
        {"colour with one band", src.data(), 64, 64, 24, 1, dest.data()},
        {"grey with three bands", src.data(), 64, 64, 8, 3, dest.data()},
        {"size beyond 4 GiB", src.data(), 65536, 65536, 8, 1, dest.data()},
    };
    for (const auto& b : bad) {
      // All cases share one destination that is not refilled, so a first byte changed by one case
      // fails the later ones too.
      LONG r = CallLong(d, 3, Args().Ptr(b.src).I4(b.h).I4(b.w).I4(b.bitplanes).I4(b.bands).Ptr(b.dest).R4(1.0f)
                                  .I4(0));
      g_log.Check(r == 0 && dest[0] == kGuard, "CompressImageMemoryOut, %s: 0, nothing written", b.what);
    }
    // A stream that decodes in the cases above, so that the bad argument is the only possible
    // reason for leaving the image alone.
    std::vector<unsigned char> stream = Load(In(L"ref_grey_raw_q8.str"));
    std::vector<unsigned char> image(300 * 200, kGuard);
    CallResult r;
    Call(d, 4, Args().Ptr(nullptr).Ptr(image.data()).I4(200).I4(300), &r);
    bool ok = r.hr == S_OK;
    Call(d, 4, Args().Ptr(stream.data()).Ptr(nullptr).I4(200).I4(300), &r);
    ok = ok && r.hr == S_OK;
    Call(d, 4, Args().Ptr(stream.data()).Ptr(image.data()).I4(0).I4(300), &r);
    ok = ok && r.hr == S_OK;
    Call(d, 4, Args().Ptr(stream.data()).Ptr(image.data()).I4(200).I4(-1), &r);
    // The image is looked at once, after all four calls. The call with a null image cannot touch
    // it, and a write to its first or last byte by any of the others would still be there.
    ok = ok && r.hr == S_OK && image[0] == kGuard && image.back() == kGuard;
    g_log.Check(ok, "DeCompressImageMemoryOut with null pointers or non-positive sizes: nothing written");

    std::vector<unsigned char> broken = stream;
    broken[12] = 0;  // header marker
    Call(d, 4, Args().Ptr(broken.data()).Ptr(image.data()).I4(200).I4(300), &r);
    g_log.Check(r.hr == S_OK && image[0] == kGuard, "a stream with a bad header marker: nothing written");
  }
}

// DeCompressImageMemoryOut gets no stream length: streams placed so that they end where the caller's readable
// memory ends (a no-access page follows) must be read no further than that, whatever their directory says.
void TestStreamAtEndOfMemory(IDispatch* d) {
  const LONG W = 300, H = 200;
  const unsigned char kGuard = 0xA5;
  const std::vector<unsigned char> stream = Load(In(L"ref_colour_raw_r10.str"));
  const std::vector<unsigned char> decoded = Load(In(L"ref_colour_raw_r10.raw"));
  const size_t kHeader = 36, kRecord = 52, records = 3;  // 300 x 200 colour: one tile, three records
  // The directory ends at 36 + 3 x 52 = 192. The stream must be longer than that, since the cases
  // below copy up to 188 bytes or shorten the last block by one.
  if (!g_log.Check(stream.size() > kHeader + kRecord * records && decoded.size() == size_t(W) * H * 3,
                   "stream at the end of memory: inputs present"))
    return;
  // 36 + 2 x 52 + 48 = 188: the field takes up bytes 188 to 191, the last four of the directory.
  // The case that cuts the directory keeps exactly 188 bytes and so loses just this field.
  const size_t lastLength = kHeader + kRecord * (records - 1) + 48;  // the last record's block length
  const struct {
    const char* what;
    size_t keep;        // bytes of the stream placed before the no-access page
    // Non-zero only where the whole stream is kept, because the field being changed must lie
    // within the copied bytes.
    int lengthChange;   // added to the last record's block length
    bool decodes;
  } cases[] = {
      {"the whole stream", stream.size(), 0, true},
      {"the last block one byte short", stream.size() - 1, 0, false},
      {"the last record claims one byte more", stream.size(), 1, false},
      {"the directory cut inside its last record", kHeader + kRecord * records - 4, 0, false},
      {"the header alone", kHeader, 0, false},
      {"half a header", kHeader / 2, 0, false},
  };
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  for (const auto& c : cases) {
    // Rounds up to whole pages. With 4096-byte pages, the 36 bytes of a lone header give 4096 and
    // 5000 bytes would give 8192.
    const size_t span = (c.keep + page - 1) / page * page;
    auto* base = static_cast<unsigned char*>(VirtualAlloc(nullptr, span + page, MEM_RESERVE | MEM_COMMIT,
                                                          PAGE_READWRITE));
    DWORD old = 0;
    // Protection works on whole pages. VirtualAlloc returns a page-aligned base and span is a
    // multiple of the page size, so exactly the one extra page is closed off.
    if (!g_log.Check(base != nullptr && VirtualProtect(base + span, page, PAGE_NOACCESS, &old),
                     "%s: memory with a no-access page after it", c.what))
      continue;
    // Puts the last kept byte directly before the closed page, so reading even one byte too many
    // causes an access violation. In a heap buffer the same read would go unnoticed.
    unsigned char* at = base + span - c.keep;
    std::memcpy(at, stream.data(), c.keep);
    if (c.lengthChange != 0) {
      DWORD length = 0;
      // Copied with memcpy because the start address follows from the stream's length and need not
      // be aligned for a DWORD.
      std::memcpy(&length, at + lastLength, 4);
      length += c.lengthChange;
      std::memcpy(at + lastLength, &length, 4);
    }
    std::vector<unsigned char> image(size_t(W) * H * 3, kGuard);
    CallResult r;
    Call(d, 4, Args().Ptr(at).Ptr(image.data()).I4(H).I4(W), &r);
    bool untouched = true;
    for (unsigned char b : image) untouched = untouched && b == kGuard;
    // A stream that cannot be decoded is no error to the caller: the call still returns S_OK, and
    // the untouched image is the only sign.
    g_log.Check(r.hr == S_OK && (c.decodes ? image == decoded : untouched),
                "stream ending at the end of memory, %s: %s", c.what,
                c.decodes ? "decompressed as the Linux build" : "nothing written, no fault");
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation, the closed page
    // included.
    VirtualFree(base, 0, MEM_RELEASE);
  }
}

// --- dispatch layer ---

void TestDispatch(IDispatch* d) {
  const struct {
    const wchar_t* name;
    DISPID id;
  } names[] = {{L"CompressImageOut", 1},         {L"DeCompressImageOut", 2},  {L"CompressImageMemoryOut", 3},
               {L"DeCompressImageMemoryOut", 4}, {L"AboutBox", DISPID_ABOUTBOX}, {L"compressimageout", 1},
               {L"ABOUTBOX", DISPID_ABOUTBOX}};
  for (const auto& n : names) {
    // GetIDsOfNames takes non-const strings, though it only reads them. The two entries with
    // changed case in the table require a lookup that ignores case.
    LPOLESTR name = const_cast<LPOLESTR>(n.name);
    DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    g_log.Check(hr == S_OK && id == n.id, "GetIDsOfNames(%s) = %ld", Narrow(n.name).c_str(), n.id);
  }
  {
    // The first name is the method and the others are its parameters, in any order. IDs are
    // positions counted from 0, so bFlag, the last of eight, is 7 and pSrcMem is 0.
    LPOLESTR names3[] = {const_cast<LPOLESTR>(L"CompressImageMemoryOut"), const_cast<LPOLESTR>(L"bFlag"),
                         const_cast<LPOLESTR>(L"pSrcMem")};
    DISPID ids[3] = {0, 0, 0};
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names3, 3, LOCALE_USER_DEFAULT, ids);
    g_log.Check(hr == S_OK && ids[0] == 3 && ids[1] == 7 && ids[2] == 0, "parameter names map to their positions");
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Compress")};
    hr = d->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, ids);
    // ids[0] still held 3 from the call before, so this also shows that the entry is overwritten
    // on failure.
    g_log.Check(hr == DISP_E_UNKNOWNNAME && ids[0] == DISPID_UNKNOWN, "unknown name: DISP_E_UNKNOWNNAME");
    // fTime is a parameter of CompressImageOut, not of this method, so parameter names must be
    // looked up per method.
    LPOLESTR badParam[] = {const_cast<LPOLESTR>(L"DeCompressImageOut"), const_cast<LPOLESTR>(L"fTime")};
    hr = d->GetIDsOfNames(IID_NULL, badParam, 2, LOCALE_USER_DEFAULT, ids);
    g_log.Check(hr == DISP_E_UNKNOWNNAME && ids[0] == 2 && ids[1] == DISPID_UNKNOWN,
                "unknown parameter name: DISP_E_UNKNOWNNAME for it alone");
  }
  CallResult r;
  Call(d, 99, Args(), &r);
  g_log.Check(r.hr == DISP_E_MEMBERNOTFOUND, "unknown DISPID: DISP_E_MEMBERNOTFOUND");
  Call(d, 2, Args().Str(L"a"), &r);
  g_log.Check(r.hr == DISP_E_BADPARAMCOUNT, "too few arguments: DISP_E_BADPARAMCOUNT");
  Call(d, 2, Args().Str(L"a").Str(L"b").Str(L"c"), &r);
  g_log.Check(r.hr == DISP_E_BADPARAMCOUNT, "too many arguments: DISP_E_BADPARAMCOUNT");
  CallResult r2;
  Call(d, 1, Args().Str(L"a").Str(L"b").Str(L"not a number").I4(1), &r2);
  // In rgvarg order the kind is 0, the ratio 1, the target 2 and the source 3.
  g_log.Check(r2.hr == DISP_E_TYPEMISMATCH && r2.argErr == 1, "uncoercible ratio: DISP_E_TYPEMISMATCH at argument 1 "
              "(rgvarg order), got 0x%08lx, %u", r2.hr, r2.argErr);
  CallResult r3;
  // Two arguments are wrong here: the source pointer, rgvarg index 7, and the destination pointer,
  // index 2. Expecting 7 fixes that the first one in declaration order is reported.
  Call(d, 3, Args().I4(5).I4(1).I4(1).I4(8).I4(1).I4(5).R4(1.0f).I4(0), &r3);
  g_log.Check(r3.hr == DISP_E_TYPEMISMATCH && r3.argErr == 7, "a plain integer for short*: DISP_E_TYPEMISMATCH");
  CallResult r4;
  Call(d, 2, Args().Str(L"a").Str(L"b"), &r4, DISPATCH_PROPERTYPUT);
  g_log.Check(r4.hr == DISP_E_MEMBERNOTFOUND, "property put on a method: DISP_E_MEMBERNOTFOUND");
  CallResult r5;
  // Scripting clients set both flags when a call whose value is used might be a method or a
  // property read, so Invoke must accept the combination.
  Call(d, 1, Args().Str(In(L"colour.bmp")).Str(Out(L"method_get.cmp")).R4(1.0f).I4(1), &r5,
       DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  g_log.Check(r5.hr == S_OK && r5.Long() == 1, "DISPATCH_METHOD | DISPATCH_PROPERTYGET (a scripting call) works");
  // Named arguments: lType and fTime by name, the paths by position.
  CallResult r6;
  // After reversal rgvarg starts with 2.5 and then 1, which pair with DISPIDs 2 (fTime) and 3
  // (lType). The two paths follow as positional arguments.
  Call(d, 1, Args().Str(In(L"colour.bmp")).Str(Out(L"named.cmp")).I4(1).R4(2.5f), &r6, DISPATCH_METHOD, {2, 3});
  g_log.Check(r6.hr == S_OK && r6.Long() == 1 && SameFile(Out(L"named.cmp"), In(L"ref_colour_r2.5.cmp")),
              "named arguments reach their parameters");

  // The type information describes the same interface.
  UINT count = 0;
  d->GetTypeInfoCount(&count);
  ITypeInfo* info = nullptr;
  HRESULT hr = d->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
  g_log.Check(count == 1 && hr == S_OK && info != nullptr, "GetTypeInfoCount 1, GetTypeInfo(0)");
  if (info == nullptr) return;
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  // The flags are masked, so additional ones are allowed; only the two named here are required.
  g_log.Check(attr != nullptr && IsEqualGUID(attr->guid, korvanta::kDiidKorvanta) && attr->typekind == TKIND_DISPATCH &&
                  (attr->wTypeFlags & (TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE)) ==
                      (TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE) &&
                  attr->cVars == 0,
              "_DKorvanta: dispinterface, hidden, dispatchable, no properties");
  BSTR doc = nullptr;
  info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr);
  // The null test has to come first, as building a std::wstring from a null pointer is undefined.
  g_log.Check(doc != nullptr && std::wstring(doc) == L"Dispatch interface for Korvanta Control",
              "_DKorvanta help string");
  SysFreeString(doc);
  const struct {
    DISPID id;
    const wchar_t* name;
    VARTYPE result;
    std::vector<VARTYPE> params;  // VT_PTR stands for short*
  } expected[] = {
      {1, L"CompressImageOut", VT_I4, {VT_BSTR, VT_BSTR, VT_R4, VT_I4}},
      {2, L"DeCompressImageOut", VT_I4, {VT_BSTR, VT_BSTR}},
      {3, L"CompressImageMemoryOut", VT_I4, {VT_PTR, VT_I4, VT_I4, VT_I4, VT_I4, VT_PTR, VT_R4, VT_I4}},
      {4, L"DeCompressImageMemoryOut", VT_VOID, {VT_PTR, VT_PTR, VT_I4, VT_I4}},
      {DISPID_ABOUTBOX, L"AboutBox", VT_VOID, {}},
  };
  int found = 0;
  for (UINT i = 0; attr != nullptr && i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    // Room for the method's name and its parameters; the longest method needs 1 + 8 = 9 entries.
    BSTR names[10];
    UINT got = 0;
    info->GetNames(f->memid, names, 10, &got);
    for (const auto& e : expected) {
      // A function with an unexpected DISPID is skipped without a message; the total count checked
      // after the loop is what catches it.
      if (e.id != f->memid) continue;
      bool ok = got >= 1 && std::wstring(names[0]) == e.name && f->invkind == INVOKE_FUNC &&
                f->cParams == static_cast<SHORT>(e.params.size());
      // A BOOL may be stored as an alias of long.
      auto base = [&](const TYPEDESC& t) -> VARTYPE {
        // Follows a user-defined type one step to what it stands for. If it is not an alias, or
        // the lookup fails, VT_USERDEFINED is returned, which matches no expected type and so
        // fails the check.
        if (t.vt == VT_USERDEFINED) {
          ITypeInfo* ref = nullptr;
          TYPEATTR* ra = nullptr;
          VARTYPE vt = VT_USERDEFINED;
          if (SUCCEEDED(info->GetRefTypeInfo(t.hreftype, &ref)) && SUCCEEDED(ref->GetTypeAttr(&ra))) {
            if (ra->typekind == TKIND_ALIAS) vt = ra->tdescAlias.vt;
            ref->ReleaseTypeAttr(ra);
          }
          if (ref) ref->Release();
          return vt;
        }
        return t.vt;
      };
      ok = ok && base(f->elemdescFunc.tdesc) == e.result;
      // ok already includes that the parameter counts agree, and that keeps p within e.params.
      for (SHORT p = 0; ok && p < f->cParams; ++p) {
        const TYPEDESC& t = f->lprgelemdescParam[p].tdesc;
        // lptdesc is valid only when vt is VT_PTR, so the order of the two tests matters. The
        // pointer must lead to VT_I2, which is how short* is told from other pointers.
        ok = base(t) == e.params[p] && (t.vt != VT_PTR || t.lptdesc->vt == VT_I2);
      }
      if (g_log.Check(ok, "type library: %s, DISPID %ld, parameter and result types", Narrow(e.name).c_str(), e.id))
        ++found;
    }
    // GetNames hands over ownership of each string it returned, whether or not the function was
    // one of the expected ones.
    for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);
    info->ReleaseFuncDesc(f);
  }
  g_log.Check(attr != nullptr && attr->cFuncs == 5 && found == 5, "type library: exactly the five methods");
  if (attr) info->ReleaseTypeAttr(attr);

  // The library itself, the event interface and the coclass.
  ITypeLib* lib = nullptr;
  UINT index = 0;
  info->GetContainingTypeLib(&lib, &index);
  if (lib != nullptr) {
    BSTR name = nullptr, help = nullptr, helpFile = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    lib->GetDocumentation(-1, &name, &help, nullptr, &helpFile);
    g_log.Check(name && help && helpFile && std::wstring(name) == L"KORVANTALib" &&
                    std::wstring(help) == L"Korvanta ActiveX Control module" &&
                    std::wstring(helpFile).find(L"Korvanta.hlp") != std::wstring::npos,
                "library KORVANTALib: help string and help file");
    SysFreeString(name);
    SysFreeString(help);
    SysFreeString(helpFile);
    const struct {
      const GUID* guid;
      const wchar_t* name;
      const wchar_t* help;
      TYPEKIND kind;
      WORD funcs;
    } types[] = {{&korvanta::kDiidKorvantaEvents, L"_DKorvantaEvents", L"Event interface for Korvanta Control",
                  TKIND_DISPATCH, 0},
                 {&kClsidKorvanta, L"Korvanta", L"Korvanta Control", TKIND_COCLASS, 0}};
    for (const auto& t : types) {
      ITypeInfo* ti = nullptr;
      TYPEATTR* ta = nullptr;
      BSTR tn = nullptr, th = nullptr;
      // If the type is missing, all the pointers stay null: the check below then fails without
      // using them, and SysFreeString accepts null.
      if (SUCCEEDED(lib->GetTypeInfoOfGuid(*t.guid, &ti))) {
        ti->GetTypeAttr(&ta);
        ti->GetDocumentation(MEMBERID_NIL, &tn, &th, nullptr, nullptr);
      }
      g_log.Check(ta && tn && th && ta->typekind == t.kind && ta->cFuncs == t.funcs && std::wstring(tn) == t.name &&
                      std::wstring(th) == t.help,
                  "type library: %s with its help string", Narrow(t.name).c_str());
      SysFreeString(tn);
      SysFreeString(th);
      if (ta) ti->ReleaseTypeAttr(ta);
      if (ti) ti->Release();
    }
    lib->Release();
  }
  info->Release();
}

// --- interfaces of an ActiveX control ---

class PropertyBag final : public IPropertyBag {
 public:
  // What the control wrote, or what the test offers it to read. Entries keep their order and are
  // not merged; with a repeated name Read and Get find the first.
  std::vector<std::pair<std::wstring, LONG>> values;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The bag lives on the test's stack, so the counts are constants and Release never destroys
  // anything.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // A name that is not in the bag gives E_INVALIDARG. The value is always handed out as VT_I4,
  // whatever type the caller had put into v.
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    for (const auto& kv : values) {
      if (kv.first == name) {
        V_VT(v) = VT_I4;
        V_I4(v) = kv.second;
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  STDMETHODIMP Write(LPCOLESTR name, VARIANT* v) override {
    // Refusing other types makes a control that saves its extent as, say, a string fail the save.
    if (V_VT(v) != VT_I4) return E_INVALIDARG;
    values.emplace_back(name, V_I4(v));
    return S_OK;
  }
  LONG Get(const wchar_t* name) const {
    for (const auto& kv : values)
      if (kv.first == name) return kv.second;
    // Stands for a missing property; the tests expect positive values only.
    return -1;
  }
};

// An event receiver that ignores events but counts its references truly, so that the test can see
// whether the connection point takes and returns them. It lives on the stack, so reaching 0 would
// not delete it.
class EventSink final : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // The event interface is answered too, since a connection point may ask the sink for the
    // interface it is about to call.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, korvanta::kDiidKorvantaEvents)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return S_OK;
  }
  // Starts at 1 for the local variable itself, so a balanced exchange of references ends at 1
  // again.
  ULONG refs = 1;
};

void TestInterfaces(IUnknown* unk) {
  const struct {
    const IID* iid;
    const char* name;
  } ifaces[] = {
      {&IID_IDispatch, "IDispatch"},
      {&korvanta::kDiidKorvanta, "_DKorvanta"},
      {&IID_IOleObject, "IOleObject"},
      {&IID_IOleWindow, "IOleWindow"},
      {&IID_IOleInPlaceObject, "IOleInPlaceObject"},
      {&IID_IOleInPlaceActiveObject, "IOleInPlaceActiveObject"},
      {&IID_IOleControl, "IOleControl"},
      {&IID_IViewObject, "IViewObject"},
      {&IID_IViewObject2, "IViewObject2"},
      {&IID_IPersist, "IPersist"},
      {&IID_IPersistStreamInit, "IPersistStreamInit"},
      {&IID_IPersistPropertyBag, "IPersistPropertyBag"},
      {&IID_IProvideClassInfo, "IProvideClassInfo"},
      {&IID_IProvideClassInfo2, "IProvideClassInfo2"},
      {&IID_IConnectionPointContainer, "IConnectionPointContainer"},
      {&IID_ISpecifyPropertyPages, "ISpecifyPropertyPages"},
  };
  // COM requires QueryInterface for IUnknown to give the same pointer from whichever interface of
  // an object it is asked. This pointer is the yardstick for all the entries of the table.
  IUnknown* identity = nullptr;
  unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  for (const auto& i : ifaces) {
    IUnknown* p = nullptr;
    HRESULT hr = unk->QueryInterface(*i.iid, reinterpret_cast<void**>(&p));
    IUnknown* back = nullptr;
    if (p != nullptr) p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
    g_log.Check(hr == S_OK && p != nullptr && back == identity, "QueryInterface(%s), same identity", i.name);
    if (back) back->Release();
    if (p) p->Release();
  }
  // Starts as a non-null dummy so that the check shows the output being set to null on failure. It
  // is never dereferenced.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  g_log.Check(unk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&none)) == E_NOINTERFACE &&
                  none == nullptr,
              "QueryInterface of a foreign interface: E_NOINTERFACE");
  if (identity) identity->Release();

  // Held until the end of the function: its extent is what the stream, the property bag and the
  // view are compared with.
  IOleObject* ole = nullptr;
  unk->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
  DWORD misc = 0;
  ole->GetMiscStatus(DVASPECT_CONTENT, &misc);
  g_log.Check(misc == 0x00020191, "GetMiscStatus: 0x00020191 (0x%08lx)", misc);
  LPOLESTR userType = nullptr;
  ole->GetUserType(USERCLASSTYPE_FULL, &userType);
  g_log.Check(userType != nullptr && std::wstring(userType) == L"Korvanta Control", "GetUserType: Korvanta Control");
  CoTaskMemFree(userType);
  CLSID clsid = GUID_NULL;
  ole->GetUserClassID(&clsid);
  g_log.Check(IsEqualCLSID(clsid, kClsidKorvanta), "GetUserClassID");
  IEnumOLEVERB* verbs = nullptr;
  OLEVERB verb;
  ULONG fetched = 0;
  bool propVerb = SUCCEEDED(ole->EnumVerbs(&verbs)) && verbs && verbs->Next(1, &verb, &fetched) == S_OK &&
                  verb.lVerb == OLEIVERB_PROPERTIES;
  // The verb's name was allocated for the caller, and verb holds something only if an element was
  // fetched.
  if (fetched == 1) CoTaskMemFree(verb.lpszVerbName);
  if (verbs) verbs->Release();
  g_log.Check(propVerb, "EnumVerbs: the Properties verb");

  // Persistence: InitNew, stream save and load, property bag save and load.
  IPersistStreamInit* psi = nullptr;
  unk->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&psi));
  psi->InitNew();
  SIZEL extent = {1000, 500};
  ole->SetExtent(DVASPECT_CONTENT, &extent);
  g_log.Check(psi->IsDirty() == S_OK, "a new extent makes the control dirty");
  ULARGE_INTEGER max;
  psi->GetSizeMax(&max);
  IStream* stream = nullptr;
  // TRUE lets the stream free its memory with its last reference, so the handle fetched below is
  // only locked and unlocked, never freed here.
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  HRESULT hr = psi->Save(stream, TRUE);
  STATSTG stat;
  // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed.
  stream->Stat(&stat, STATFLAG_NONAME);
  HGLOBAL mem = nullptr;
  GetHGlobalFromStream(stream, &mem);
  const auto* bytes = static_cast<const unsigned char*>(GlobalLock(mem));
  // Three little-endian 32-bit values: 0x00010000 is 0, 0, 1, 0; the width 1000 is 0x3E8, so E8,
  // 3, 0, 0; the height 500 is 0x1F4, so F4, 1, 0, 0.
  const unsigned char expected[12] = {0, 0, 1, 0, 0xE8, 3, 0, 0, 0xF4, 1, 0, 0};
  g_log.Check(hr == S_OK && stat.cbSize.QuadPart == 12 && max.QuadPart == 12 && std::memcmp(bytes, expected, 12) == 0,
              "stream holds the version 0x00010000 and the extent");
  GlobalUnlock(mem);
  g_log.Check(psi->IsDirty() == S_FALSE, "saving with clearDirty leaves it clean");
  // Moves the width away from the saved one, so that reading 1000 again can only come from the
  // stream.
  extent.cx = 7;
  ole->SetExtent(DVASPECT_CONTENT, &extent);
  LARGE_INTEGER zero = {};
  // Saving left the position behind the written data; loading reads from the current position.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  hr = psi->Load(stream);
  SIZEL loaded = {0, 0};
  ole->GetExtent(DVASPECT_CONTENT, &loaded);
  g_log.Check(hr == S_OK && loaded.cx == 1000 && loaded.cy == 500, "loading the stream restores the extent");
  ULARGE_INTEGER shortSize;
  // Six bytes hold the whole version but only half of the width.
  shortSize.QuadPart = 6;
  stream->SetSize(shortSize);
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  g_log.Check(FAILED(psi->Load(stream)), "a truncated stream fails to load");
  stream->Release();
  psi->Release();

  IPersistPropertyBag* ppb = nullptr;
  unk->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&ppb));
  PropertyBag bag;
  extent = {2000, 1500};
  ole->SetExtent(DVASPECT_CONTENT, &extent);
  hr = ppb->Save(&bag, TRUE, TRUE);
  g_log.Check(hr == S_OK && bag.Get(L"_Version") == 0x00010000 && bag.Get(L"_ExtentX") == 2000 &&
                  bag.Get(L"_ExtentY") == 1500,
              "property bag: _Version, _ExtentX, _ExtentY written");
  PropertyBag in;
  // Differs from the 2000 x 1500 just set, so the values have to come from this bag. The extent
  // stays 321 x 123 from here on, and the drawing test at the end reads it again through the view.
  in.values = {{L"_Version", 0x00010000}, {L"_ExtentX", 321}, {L"_ExtentY", 123}};
  hr = ppb->Load(&in, nullptr);
  ole->GetExtent(DVASPECT_CONTENT, &loaded);
  g_log.Check(hr == S_OK && loaded.cx == 321 && loaded.cy == 123, "property bag: the extent is loaded");
  ppb->Release();

  // Class information and connection points.
  IProvideClassInfo2* pci = nullptr;
  unk->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci));
  GUID events = GUID_NULL;
  pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events);
  g_log.Check(IsEqualGUID(events, korvanta::kDiidKorvantaEvents), "GetGUID: the event interface");
  ITypeInfo* coclass = nullptr;
  pci->GetClassInfo(&coclass);
  TYPEATTR* attr = nullptr;
  if (coclass) coclass->GetTypeAttr(&attr);
  g_log.Check(attr && IsEqualGUID(attr->guid, kClsidKorvanta) && attr->typekind == TKIND_COCLASS &&
                  (attr->wTypeFlags & (TYPEFLAG_FCONTROL | TYPEFLAG_FCANCREATE)) ==
                      (TYPEFLAG_FCONTROL | TYPEFLAG_FCANCREATE) &&
                  attr->cImplTypes == 2,
              "GetClassInfo: the coclass, creatable control with two interfaces");
  if (attr) coclass->ReleaseTypeAttr(attr);
  if (coclass) coclass->Release();
  pci->Release();

  IConnectionPointContainer* cpc = nullptr;
  unk->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
  IConnectionPoint* cp = nullptr;
  hr = cpc->FindConnectionPoint(korvanta::kDiidKorvantaEvents, &cp);
  EventSink sink;
  DWORD cookie = 0;
  // refs above 1 shows that the connection holds its own reference and does not just borrow the
  // pointer.
  bool cpOk = hr == S_OK && cp && cp->Advise(&sink, &cookie) == S_OK && cookie != 0 && sink.refs > 1;
  IEnumConnections* conns = nullptr;
  CONNECTDATA cd;
  ULONG n = 0;
  cpOk = cpOk && cp->EnumConnections(&conns) == S_OK && conns->Next(1, &cd, &n) == S_OK && cd.dwCookie == cookie;
  // Next adds a reference to each sink it returns. Without this release and that of the enumerator
  // the count could not be back at 1 when it is checked.
  if (n == 1) cd.pUnk->Release();
  if (conns) conns->Release();
  // Evaluated from left to right: the first Unadvise removes the connection, the second must find
  // the cookie gone, and only then is the count compared.
  cpOk = cpOk && cp->Unadvise(cookie) == S_OK && cp->Unadvise(cookie) == CONNECT_E_NOCONNECTION && sink.refs == 1;
  g_log.Check(cpOk, "event connection point: Advise, EnumConnections, Unadvise");
  if (cp) cp->Release();
  IConnectionPoint* other = nullptr;
  g_log.Check(cpc->FindConnectionPoint(IID_IPropertyNotifySink, &other) == CONNECT_E_NOCONNECTION,
              "no connection point for other interfaces");
  IEnumConnectionPoints* points = nullptr;
  IConnectionPoint* first = nullptr;
  n = 0;
  bool enumOk = cpc->EnumConnectionPoints(&points) == S_OK && points->Next(1, &first, &n) == S_OK && n == 1;
  if (first) first->Release();
  // The reference from the first call has already been released. This call must return no element,
  // so first is not released again.
  if (enumOk) enumOk = points->Next(1, &first, &n) == S_FALSE && n == 0;
  if (points) points->Release();
  g_log.Check(enumOk, "EnumConnectionPoints: exactly one");
  cpc->Release();

  ISpecifyPropertyPages* spp = nullptr;
  unk->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&spp));
  CAUUID pages = {0, nullptr};
  spp->GetPages(&pages);
  g_log.Check(pages.cElems == 1 && IsEqualGUID(pages.pElems[0], korvanta::kClsidKorvantaPropPage),
              "GetPages: the property page's CLSID");
  CoTaskMemFree(pages.pElems);
  spp->Release();

  IOleControl* ctl = nullptr;
  unk->QueryInterface(IID_IOleControl, reinterpret_cast<void**>(&ctl));
  CONTROLINFO ci;
  // The caller has to fill in the structure's size before the call.
  ci.cb = sizeof ci;
  g_log.Check(ctl->GetControlInfo(&ci) == S_OK && ci.cAccel == 0, "GetControlInfo: no accelerators");
  ctl->Release();

  // Drawing: white rectangle with an inscribed ellipse in the current (black) pen.
  IViewObject2* view = nullptr;
  unk->QueryInterface(IID_IViewObject2, reinterpret_cast<void**>(&view));
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made for the screen and not for dc, because a new memory DC holds a one-pixel monochrome
  // bitmap and would yield a monochrome one.
  HBITMAP bmp = CreateCompatibleBitmap(screen, 80, 40);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bmp);
  RECT all = {0, 0, 80, 40};
  // On a black ground the white area drawn by the control stands out, and any pixel it leaves
  // alone stays black.
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  // With no brush selected in the DC, the white inside can appear only if the control supplies its
  // own.
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  RECTL bounds = {0, 0, 64, 32};
  hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
  // For bounds of 64 x 32, (1, 1) is inside the rectangle but outside the ellipse, (32, 16) is the
  // centre, (0, 16) is the leftmost point of the outline, and (70, 35) is beyond the bounds but
  // still on the bitmap.
  COLORREF corner = GetPixel(dc, 1, 1), centre = GetPixel(dc, 32, 16), edge = GetPixel(dc, 0, 16),
           outside = GetPixel(dc, 70, 35);
  g_log.Check(hr == S_OK && corner == RGB(255, 255, 255) && centre == RGB(255, 255, 255) && edge == RGB(0, 0, 0) &&
                  outside == RGB(0, 0, 0),
              "Draw: white bounds, ellipse outline at the edge, nothing outside");
  SIZEL viewExtent = {0, 0};
  view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &viewExtent);
  g_log.Check(viewExtent.cx == 321 && viewExtent.cy == 123, "IViewObject2::GetExtent reports the extent");
  // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  view->Release();
  ole->Close(OLECLOSE_NOSAVE);
  ole->Release();
}

// The page is a COM object with its own CLSID, so this test needs no control and runs after the
// control has been released.
void TestPropertyPage() {
  IPropertyPage* page = nullptr;
  HRESULT hr = CoCreateInstance(korvanta::kClsidKorvantaPropPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                reinterpret_cast<void**>(&page));
  if (!g_log.Check(hr == S_OK && page != nullptr, "property page created by its CLSID")) return;
  PROPPAGEINFO info;
  std::memset(&info, 0, sizeof info);
  hr = page->GetPageInfo(&info);
  g_log.Check(hr == S_OK && info.pszTitle && std::wstring(info.pszTitle) == L"General" && info.size.cx > 0 &&
                  info.size.cy > 0,
              "page info: caption \"General\", a size");
  CoTaskMemFree(info.pszTitle);
  // STATIC is a predefined class, which saves registering one. The window is never shown; it only
  // serves as the parent the page needs.
  HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 400, 200, nullptr, nullptr, nullptr, nullptr);
  RECT r = {0, 0, 300, 100};
  hr = page->Activate(parent, &r, TRUE);
  // The page's dialog is expected as the parent's first child and the text as the first control in
  // it. A missing dialog leaves buf empty, which fails the check without a null handle being used.
  HWND dialog = GetWindow(parent, GW_CHILD);
  HWND text = dialog ? GetWindow(dialog, GW_CHILD) : nullptr;
  wchar_t buf[256] = {0};
  if (text) GetWindowTextW(text, buf, 256);
  g_log.Check(hr == S_OK && std::wstring(buf) ==
                                L"TODO: Place controls to manipulate properties of Korvanta Control on this dialog.",
              "activated page shows dialog 200 with its text");
  // Deactivate runs first, and only then is the parent searched for a remaining child.
  g_log.Check(page->Deactivate() == S_OK && GetWindow(parent, GW_CHILD) == nullptr, "deactivation removes it");
  DestroyWindow(parent);
  page->Release();
}

}  // namespace

// Returns 2 for wrong usage; otherwise the log decides the exit code.
int main() {
  std::vector<std::wstring> args = WideArgs();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: kv_com_client DIR\n");
    return 2;
  }
  g_dir = args[1];
  // The result is ignored because the directory may exist from an earlier run.
  CreateDirectoryW((g_dir + L"\\out").c_str(), nullptr);
  // Makes this thread a single-threaded apartment. The control and the page are created, used and
  // released on it, all before CoUninitialize.
  CoInitialize(nullptr);
  {
    CLSID byProgId = GUID_NULL;
    // The empty wide literal in front turns the macro into a wide string by concatenation, so the
    // macro must expand to a string literal.
    HRESULT hr = CLSIDFromProgID(L"" KORVANTA_PROGID, &byProgId);
    g_log.Check(hr == S_OK && IsEqualCLSID(byProgId, kClsidKorvanta), "ProgID resolves to the control's CLSID");
    IDispatch* d = nullptr;
    hr = CoCreateInstance(byProgId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
    if (g_log.Check(hr == S_OK && d != nullptr, "control created through COM (0x%08lx)", hr)) {
      // Must exist before the first call that may raise a message box and stay until the last. It
      // ends with this block, so it is gone before the property page is tested.
      BoxWatcher boxes;
      TestDispatch(d);
      TestFileMethods(d, boxes);
      TestMemoryMethods(d);
      TestStreamAtEndOfMemory(d);
      // Runs last of the tests on d, because it changes the extent and finally closes the control.
      TestInterfaces(d);
      d->Release();
    }
    TestPropertyPage();
  }
  CoUninitialize();
  return g_log.Finish();
}
