/*
 * Calls one export with random arguments and decides whether what came back is one of the
 * permitted outcomes. CallExport picks a helper by operation. Helpers that talk to the service
 * build the request the export should send, get the candidate exchanges from the planner, and only
 * then make the call. Except for the final call, which returns nothing to compare, Match then
 * looks for the first candidate whose expected outcome fits. The findings are collected in one
 * CallResult. All random input comes from the caller's generator, so the order of draws is part of
 * what makes a run repeatable.
 */
#include "reliability/export_calls.h"

#include <cstdio>
#include <cstring>

namespace reliability {

namespace {

using hostile::Bytes;
using hostile::Exchange;

// Distinct from null because an export may legitimately set the pointer to null. It is only ever
// compared, never followed.
void* const kImageUntouched = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));
constexpr DWORD kUntouched = 0xDEADBEEF;
constexpr uint32_t kIoBufferSize = 8192;    // holds any item a generated reply carries
constexpr uint32_t kNameBufferSize = 4096;  // the largest bufferSize passed is 2048

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Picks the first candidate for which `same(i)` holds.
template <typename Same>
void Match(CallResult* call, size_t candidates, Same same) {
  // With no fit, matched keeps its initial value. The callbacks also store the candidate's chain
  // before comparing, so after a failure the call holds the chain of the last candidate tried.
  // Stopping at the first fit keeps later candidates from overwriting it.
  for (size_t i = 0; i < candidates; ++i) {
    if (same(i)) {
      call->matched = static_cast<int>(i);
      return;
    }
  }
}

void SetUrlPath(const Exports& x, hostile::Rng* rng, const Planner& plan, CallResult* call) {
  const uint32_t kind = rng->Next();
  const std::string path = rng->Text(rng->Below(60));
  call->function = 1;
  call->request = hostile::UrlPathRequest(kind, path);
  // Asked for before the export runs, as in the other helpers, because the planner works from the
  // request that is about to be sent.
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  const DWORD result = x.setUrlPath(kind, path.c_str());
  Match(call, candidates.size(), [&](size_t i) {
    const hostile::ResultOutcome want = hostile::ExpectResult(7, candidates[i], hostile::kErrService);
    call->chain = want.chain;
    return result == want.result;
  });
  // Written whether or not a candidate fitted; CallExport clears it after a match.
  call->wrong = "result " + Hex(result);
}

void GetImage(const Exports& x, Op op, hostile::Rng* rng, const Planner& plan, CallResult* call) {
  // At least one character, so an empty file name is never tried here.
  const std::string name = rng->Text(1 + rng->Below(40));
  const bool data = op == Op::GetDataFile;
  call->function = data ? 2 : 3;
  call->request = hostile::FileRequest(name);
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  void* image = kImageUntouched;
  DWORD size = kUntouched;
  const DWORD result = data ? x.getData(name.c_str(), &image, &size)
                            : x.getEtc(name.c_str(), &image, &size);
  // Accepts three states of the output: both variables untouched, null with size 0 for an empty
  // image, or a real pointer with the expected bytes. The size is compared before the contents, so
  // memcmp stays within the expected image.
  Match(call, candidates.size(), [&](size_t i) {
    const hostile::ImageOutcome want = hostile::ExpectImage(data ? 9 : 8, candidates[i]);
    call->chain = want.chain;
    if (result != want.result) return false;
    if (!want.written) return image == kImageUntouched && size == kUntouched;
    if (want.image.empty()) return image == nullptr && size == 0;
    return image != nullptr && image != kImageUntouched && size == want.image.size() &&
           memcmp(image, want.image.data(), size) == 0;
  });
  call->wrong = "result " + Hex(result) + ", size " + Hex(size) +
                (image == kImageUntouched ? ", image untouched" : ", image set");
  // Releases the image whether or not it matched, so a wrong result does not also leak. The marker
  // address must not reach the export. A refused release turns even a matching call into a
  // failure.
  if (image != nullptr && image != kImageUntouched && x.deleteImage(image) != 0) {
    call->matched = -1;
    call->wrong = "Tx_URLDeleteFileImage refused the image";
  }
}

void DeleteNullImage(const Exports& x, CallResult* call) {
  const DWORD result = x.deleteImage(nullptr);
  // This call plans no exchange, so the chain is fixed and a match of 0 means only that the result
  // was right, not that a candidate was chosen.
  call->chain = {{10, {1}}};
  if (result == hostile::kErrParam) call->matched = 0;
  call->wrong = "result " + Hex(result);
}

void ConnectIo(const Exports& x, hostile::Rng* rng, const Planner& plan, CallResult* call) {
  // Filled with random bytes over their whole size although fewer than 100 are sent, so that a
  // write beyond the expected data is noticed.
  Bytes buffer1(kIoBufferSize), buffer2(kIoBufferSize);
  for (uint8_t& b : buffer1) b = static_cast<uint8_t>(rng->Next());
  for (uint8_t& b : buffer2) b = static_cast<uint8_t>(rng->Next());
  const Bytes before1 = buffer1, before2 = buffer2;
  ConnectIoBlock io;
  // Recognisable values that must come back unchanged, as the whole record is compared below.
  io.reserved[0] = 0x11111111;
  io.reserved[1] = 0x22222222;
  io.reserved[2] = 0x33333333;
  io.buffer1 = buffer1.data();
  io.length1 = rng->Below(100);
  io.buffer2 = buffer2.data();
  io.length2 = rng->Below(100);
  io.word = rng->Next();
  // Taken after the last field is set, so it is exactly what the export receives.
  const ConnectIoBlock recordBefore = io;
  // About one call in three passes a null text. The request is then built with an empty string, so
  // null and empty text are expected to send the same bytes.
  const bool withText = rng->Below(3) != 0;
  const std::string text = withText ? rng->Text(rng->Below(30)) : std::string();
  call->function = 6;
  call->request = hostile::ConnectIoRequest(Bytes(before1.begin(), before1.begin() + io.length1),
                                            Bytes(before2.begin(), before2.begin() + io.length2),
                                            io.word, text);
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  const DWORD result = x.connectIo(&io, 0, withText ? text.c_str() : nullptr);
  Match(call, candidates.size(), [&](size_t i) {
    const hostile::ConnectIoOutcome want = hostile::ExpectConnectIo(candidates[i]);
    call->chain = want.chain;
    // The expectation starts from the input and is overlaid with the reply. If 40 bytes go out and
    // 10 come back, the length must become 10 and bytes 10 to 8191 must keep their old content.
    // With nothing written, record and buffers must be unchanged.
    Bytes expect1 = before1, expect2 = before2;
    ConnectIoBlock expectRecord = recordBefore;
    if (want.written) {
      std::copy(want.data1.begin(), want.data1.end(), expect1.begin());
      std::copy(want.data2.begin(), want.data2.end(), expect2.begin());
      expectRecord.length1 = static_cast<DWORD>(want.data1.size());
      expectRecord.length2 = static_cast<DWORD>(want.data2.size());
      expectRecord.word = want.word;
    }
    return result == want.result && memcmp(&io, &expectRecord, sizeof(io)) == 0 &&
           buffer1 == expect1 && buffer2 == expect2;
  });
  call->wrong = "result " + Hex(result) + ", lengths " + Hex(io.length1) + " " + Hex(io.length2) +
                (buffer1 == before1 && buffer2 == before2 ? ", buffers untouched" : ", buffers written");
}

// Shared by the exports whose only output is their return value. The call is passed in as a
// function so that it runs after planning, and rtn goes into the expected outcome.
template <typename Fn>
void Result(int32_t function, uint32_t rtn, Bytes body, Fn fn, const Planner& plan,
            CallResult* call) {
  call->function = function;
  call->request = std::move(body);
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  const DWORD result = fn();
  Match(call, candidates.size(), [&](size_t i) {
    const hostile::ResultOutcome want = hostile::ExpectResult(rtn, candidates[i], 0);
    call->chain = want.chain;
    return result == want.result;
  });
  call->wrong = "result " + Hex(result);
}

void Final(const Exports& x, const Planner& plan, CallResult* call) {
  call->function = 9;
  // The request stays empty. The planner must return at least one candidate, because the first is
  // used without a check.
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  x.final_();
  // Nothing to see but the lines: the first candidate's.
  call->chain = hostile::ExpectFinal(candidates[0]);
  call->matched = 0;
}

void StartDownload(const Exports& x, HWND window, hostile::Rng* rng, const Planner& plan,
                   CallResult* call) {
  const std::string url = "http://h/" + rng->Text(rng->Below(80));
  // Window handles carry only 32 significant bits, even in a 64-bit process, so the cast loses
  // nothing.
  const auto field = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
  call->function = 10;
  call->request = hostile::StartRequest(field, kCompletionMessage, url);
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  DWORD number = kUntouched;
  const DWORD result = x.start(window, kCompletionMessage, url.c_str(), &number, 0);
  Match(call, candidates.size(), [&](size_t i) {
    const hostile::StartOutcome want = hostile::ExpectStart(candidates[i]);
    call->chain = want.chain;
    // When the candidate writes no number, the marker must still be there, so a stray write counts
    // as a mismatch.
    if (result != want.result || number != (want.numberWritten ? want.number : kUntouched)) {
      return false;
    }
    // Reached only by the fitting candidate, so a rejected one never announces a worker. The job
    // is the wait request expected for this download, built from the number and text of the same
    // candidate.
    call->worker = want.worker && result == 1;
    call->number = want.number;
    if (call->worker) call->job = hostile::WaitRequest(field, kCompletionMessage, want.number, want.text);
    return true;
  });
  call->wrong = "result " + Hex(result) + ", number " + Hex(number);
}

void FileName(const Exports& x, hostile::Rng* rng, const Planner& plan, bool roomy,
              CallResult* call) {
  const uint32_t number = rng->Next();
  // Covers no room, one byte, a short buffer and ample ones. The third entry is drawn even when
  // roomy is set, but the choice among the five is not, so the flag changes how many random
  // numbers the call uses.
  const uint32_t sizes[] = {0, 1, rng->Below(24), 64, 2048};
  const uint32_t bufferSize = roomy ? 2048 : sizes[rng->Below(5)];
  // Larger than any size announced to the export, so a write past the announced size still lands
  // in this buffer and is seen.
  std::vector<char> buffer(kNameBufferSize, '%');
  call->function = 14;
  call->request = hostile::NumberRequest(number);
  const std::vector<Exchange> candidates = plan(call->function, call->request);
  const DWORD result = x.fileName(number, buffer.data(), bufferSize);
  Match(call, candidates.size(), [&](size_t i) {
    const hostile::NameOutcome want = hostile::ExpectFileName(candidates[i], bufferSize);
    call->chain = want.chain;
    // Everything behind the expected name must still be the fill character. Any terminator the
    // export writes therefore has to be part of want.name.
    std::vector<char> expect(kNameBufferSize, '%');
    std::copy(want.name.begin(), want.name.end(), expect.begin());
    return result == want.result && buffer == expect;
  });
  call->wrong = "result " + Hex(result) + (buffer[0] == '%' ? ", buffer untouched" : ", buffer written");
}

}  // namespace

// Replaces the caller's table even when some exports are missing, so the result must be checked
// before the table is used.
bool ResolveExports(const rig::HostEnvironment& env, Exports* x) {
  *x = Exports(env);
  return x->complete();
}

const char* OpName(Op op) {
  switch (op) {
    case Op::SetUrlPath: return "Tx_URLSetURLPath";
    case Op::GetDataFile: return "Tx_URLGetDataFile";
    case Op::GetEtcFile: return "Tx_URLGetEtcFile";
    case Op::DeleteNullImage: return "Tx_URLDeleteFileImage(null)";
    case Op::ConnectIo: return "wti_connect_io";
    case Op::Connect: return "Tx_OleURLConnect";
    case Op::Final: return "Tx_OleURLFinal";
    case Op::StartDownload: return "Tx_OleURLStartDownload";
    case Op::Cancel: return "Tx_OleURLCanselDownload";
    case Op::CancelAll: return "Tx_OleURLCanselDownloadAll";
    case Op::FileName: return "Tx_OleURLGetDownloadFileName";
  }
  // Reached only by a value outside the enumeration. Without a default label, compilers can warn
  // when a new operation is not handled.
  return "?";
}

// The window matters only for starting a download, and roomy only for the file name.
CallResult CallExport(const Exports& x, Op op, HWND window, hostile::Rng* rng,
                      const Planner& plan, bool roomy) {
  CallResult call;
  switch (op) {
    case Op::SetUrlPath:
      SetUrlPath(x, rng, plan, &call);
      break;
    case Op::GetDataFile:
    case Op::GetEtcFile:
      GetImage(x, op, rng, plan, &call);
      break;
    case Op::DeleteNullImage:
      DeleteNullImage(x, &call);
      break;
    case Op::ConnectIo:
      ConnectIo(x, rng, plan, &call);
      break;
    case Op::Connect:
      Result(8, 1, Bytes(), [&x] { return x.connect(); }, plan, &call);
      break;
    case Op::Final:
      Final(x, plan, &call);
      break;
    case Op::StartDownload:
      StartDownload(x, window, rng, plan, &call);
      break;
    // The braces are required: later labels may not jump past the initialisation of number. The
    // same value goes into the expected request and the call, so the two agree.
    case Op::Cancel: {
      const uint32_t number = rng->Next();
      Result(12, 3, hostile::NumberRequest(number), [&x, number] { return x.cancel(number); }, plan,
             &call);
      break;
    }
    case Op::CancelAll:
      Result(13, 4, Bytes(), [&x] { return x.cancelAll(); }, plan, &call);
      break;
    case Op::FileName:
      FileName(x, rng, plan, roomy, &call);
      break;
  }
  // Only a call that matched nothing keeps its description, so an empty text goes with success.
  if (call.matched >= 0) call.wrong.clear();
  return call;
}

}  // namespace reliability
