#include "service/http/tls_channel.h"

#include <ws2tcpip.h>
// SCH_CREDENTIALS and TLS_PARAMETERS (with UNICODE_STRING).
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>

#include <algorithm>
#include <cstring>

#include "service/http/cert_check.h"
#include "service/http/tls_trust.h"
#include "win32/net_guards.h"

namespace zxservice {
namespace {

// How often a wait looks at its cancel flag and its stall clock.
constexpr DWORD kSliceMs = 100;
// Handshake steps and receives at most (a handshake takes a handful of
// each; a peer that never finishes one, or trickles it, is cut off by these
// or by the stall clock).
constexpr int kMaxHandshakeSteps = 64;
constexpr int kMaxHandshakeReceives = 1024;

// The TLS versions asked for; the package takes those it has.
constexpr DWORD kProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
constexpr DWORD kOlderProtocols =
    SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
// The certificate is the service's to check (cert_check.h): the package
// must not refuse or accept it by itself (Wine's checks nothing at all).
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

bool InitWinsock() {
  static const bool ok = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return ok;
}

// Outbound credentials: SCH_CREDENTIALS first, the form in which Windows
// offers TLS 1.3; a package that does not know it (Wine 8, Windows before
// 10 1809) is asked with SCHANNEL_CRED.
SECURITY_STATUS AcquireCredentials(CredHandle* out) {
  TLS_PARAMETERS tls{};
  tls.grbitDisabledProtocols = kOlderProtocols;
  // Room beyond it: Wine reads the older structure's fields from it.
  struct {
    SCH_CREDENTIALS c;
    BYTE spare[64];
  } current{};
  current.c.dwVersion = SCH_CREDENTIALS_VERSION;
  current.c.dwFlags = kCredentialFlags;
  current.c.cTlsParameters = 1;
  current.c.pTlsParameters = &tls;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &current.c, nullptr, nullptr, out, nullptr);
  if (status == SEC_E_OK) return status;
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.grbitEnabledProtocols = kProtocols;
  older.dwFlags = kCredentialFlags;
  return AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                   nullptr, &older, nullptr, nullptr, out, nullptr);
}

std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

}  // namespace

SocketStream::SocketStream(DWORD stallMs, const std::atomic<bool>* cancel)
    : stallMs_(stallMs), cancel_(cancel) {}

SocketStream::~SocketStream() {
  Close();
}

void SocketStream::Close() {
  if (s_ != INVALID_SOCKET) closesocket(s_);
  s_ = INVALID_SOCKET;
}

SocketStream::Wait SocketStream::Await(bool write) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (cancel_ != nullptr && *cancel_) return Wait::Cancelled;
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s_, &ready);
    FD_SET(s_, &failed);
    timeval slice{0, static_cast<long>(kSliceMs * 1000)};
    const int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &slice);
    if (n == SOCKET_ERROR) return Wait::Failed;
    if (n > 0) return FD_ISSET(s_, &failed) ? Wait::Failed : Wait::Ready;
    if (GetTickCount() - start >= stallMs_) return Wait::Stalled;
  }
}

StreamStatus SocketStream::Connect(const std::string& host, uint16_t port) {
  Close();
  if (!InitWinsock()) {
    error_ = static_cast<DWORD>(WSAGetLastError());
    return StreamStatus::Failed;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    error_ = static_cast<DWORD>(WSAGetLastError());
    return StreamStatus::Failed;
  }
  StreamStatus status = StreamStatus::Failed;
  for (addrinfo* a = found; a != nullptr && status == StreamStatus::Failed; a = a->ai_next) {
    s_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s_ == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s_, FIONBIO, &nonBlocking);
    if (connect(s_, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      error_ = static_cast<DWORD>(WSAGetLastError());
      Close();
      continue;
    }
    const Wait w = Await(true);
    int soError = 0;
    int size = sizeof(soError);
    getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
    if (w == Wait::Ready && soError == 0) {
      status = StreamStatus::Ok;
    } else if (w == Wait::Cancelled) {
      status = StreamStatus::Cancelled;
    } else {
      error_ = soError != 0 ? static_cast<DWORD>(soError) : WSAETIMEDOUT;
    }
    if (status != StreamStatus::Ok) Close();
  }
  freeaddrinfo(found);
  return status;
}

StreamStatus SocketStream::AfterBlocked(bool write) {
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    error_ = static_cast<DWORD>(WSAGetLastError());
    return StreamStatus::Failed;
  }
  switch (Await(write)) {
    case Wait::Ready:
      return StreamStatus::Ok;
    case Wait::Stalled:
      return StreamStatus::Stalled;
    case Wait::Cancelled:
      return StreamStatus::Cancelled;
    case Wait::Failed:
      break;
  }
  error_ = static_cast<DWORD>(WSAGetLastError());
  return StreamStatus::Failed;
}

StreamStatus SocketStream::Send(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (cancel_ != nullptr && *cancel_) return StreamStatus::Cancelled;
    const int n = send(s_, reinterpret_cast<const char*>(data), static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    const StreamStatus blocked = AfterBlocked(true);
    if (blocked != StreamStatus::Ok) return blocked;
  }
  return StreamStatus::Ok;
}

// The receive is tried before any wait: while a body streams, bytes are
// there already, and under Wine each select() is one more round trip
// through the wine server.
StreamStatus SocketStream::Receive(uint8_t* into, size_t room, size_t* got) {
  *got = 0;
  for (;;) {
    if (cancel_ != nullptr && *cancel_) return StreamStatus::Cancelled;
    const int n = recv(s_, reinterpret_cast<char*>(into), static_cast<int>(std::min<size_t>(room, INT_MAX)), 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return StreamStatus::Ok;
    }
    if (n == 0) return StreamStatus::End;
    const StreamStatus blocked = AfterBlocked(false);
    if (blocked != StreamStatus::Ok) return blocked;
  }
}

TlsChannel::TlsChannel(ByteStream* transport, size_t receiveBuffer)
    : transport_(transport), in_(receiveBuffer) {
  SecInvalidateHandle(&credentials_);
  SecInvalidateHandle(&context_);
}

TlsChannel::~TlsChannel() {
  if (haveContext_) DeleteSecurityContext(&context_);
  if (haveCredentials_) FreeCredentialsHandle(&credentials_);
}

bool TlsChannel::SendToken(const SecBuffer& token) {
  if (token.pvBuffer == nullptr) return true;
  const bool sent = token.cbBuffer == 0 ||
                    transport_->Send(static_cast<const uint8_t*>(token.pvBuffer), token.cbBuffer) == StreamStatus::Ok;
  FreeContextBuffer(token.pvBuffer);
  return sent;
}

TlsOpen TlsChannel::FromStream(StreamStatus status) {
  switch (status) {
    case StreamStatus::End:
    case StreamStatus::Cut:
      in_.StreamEnded();
      return TlsOpen::ConnectionClosed;
    case StreamStatus::Stalled:
      return TlsOpen::Stalled;
    case StreamStatus::Cancelled:
      return TlsOpen::Cancelled;
    default:
      error_ = transport_->error();
      return TlsOpen::HandshakeFailed;
  }
}

// The handshake's steps: the first of a new connection without input, the
// first of a renegotiation at once with what has come after the record that
// asked for it (maybe nothing: Windows answers a TLS 1.3 post-handshake
// message so); then each with the whole records received (the package takes
// no partial one: Windows would say SEC_E_INCOMPLETE_MESSAGE, Wine's reads a
// record's header past the bytes given), its tokens sent, what it left
// unread (SECBUFFER_EXTRA) kept for the next step or, once done, for the
// next DecryptMessage.
TlsOpen TlsChannel::Handshake() {
  bool needInput = false, receive = false;
  int receives = 0;
  for (int step = 0; step < kMaxHandshakeSteps && receives < kMaxHandshakeReceives;) {
    if (needInput) {
      bool malformed = false;
      if (receive || WholeRecords(in_.Ciphertext(), in_.CiphertextSize(), &malformed) == 0) {
        if (malformed) {
          error_ = static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE);  // a server that speaks no TLS
          return TlsOpen::HandshakeFailed;
        }
        size_t room = 0, got = 0;
        uint8_t* into = in_.Room(&room);
        if (room == 0) {
          error_ = static_cast<DWORD>(SEC_E_BUFFER_TOO_SMALL);  // a handshake larger than the buffer
          return TlsOpen::HandshakeFailed;
        }
        ++receives;
        const StreamStatus s = transport_->Receive(into, room, &got);
        if (s != StreamStatus::Ok) return FromStream(s);
        in_.Received(got);
        receive = false;
        continue;
      }
    }
    SecBuffer input[2] = {{static_cast<ULONG>(in_.CiphertextSize()), SECBUFFER_TOKEN, in_.Ciphertext()},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputs{SECBUFFER_VERSION, 2, input};
    SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outputs{SECBUFFER_VERSION, 2, output};
    ULONG attributes = 0;
    const std::wstring target = Wide(target_);
    const bool started = haveContext_;
    ++step;
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, started ? &context_ : nullptr,
        target.empty() ? nullptr : const_cast<SEC_WCHAR*>(target.c_str()), kContextFlags, 0, 0,
        started ? &inputs : nullptr, 0, &context_, &outputs, &attributes, nullptr);
    if (!started && SecIsValidHandle(&context_)) haveContext_ = true;
    // Tokens go out whatever the status: with a failure, an alert.
    bool sent = true;
    for (const SecBuffer& token : output) sent = SendToken(token) && sent;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needInput = receive = true;
      continue;
    }
    if (started && !in_.KeepLast(input[1].BufferType == SECBUFFER_EXTRA ? input[1].cbBuffer : 0)) {
      error_ = static_cast<DWORD>(SEC_E_INTERNAL_ERROR);
      return TlsOpen::HandshakeFailed;
    }
    if (!sent) {
      error_ = transport_->error();
      return TlsOpen::HandshakeFailed;
    }
    if (status == SEC_E_OK) return TlsOpen::Ready;
    // A server that asks for a client certificate: the package goes on
    // without one when asked again.
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
      error_ = static_cast<DWORD>(status);
      return TlsOpen::HandshakeFailed;
    }
    needInput = true;
  }
  error_ = static_cast<DWORD>(SEC_E_INTERNAL_ERROR);
  return TlsOpen::HandshakeFailed;
}

TlsOpen TlsChannel::Open(const TlsPeer& peer) {
  if (haveContext_) return TlsOpen::HandshakeFailed;
  if (!haveCredentials_) {
    const SECURITY_STATUS status = AcquireCredentials(&credentials_);
    if (status != SEC_E_OK) {
      error_ = static_cast<DWORD>(status);
      return TlsOpen::HandshakeFailed;
    }
    haveCredentials_ = true;
  }
  // No server name is sent for an address.
  std::vector<uint8_t> address;
  target_ = ParseIpAddress(peer.host, &address) ? std::string() : peer.host;
  peer_ = peer;
  const TlsOpen opened = Handshake();
  if (opened != TlsOpen::Ready) return opened;
  return Checked();
}

TlsOpen TlsChannel::Checked() {
  const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
    error_ = static_cast<DWORD>(status);
    return TlsOpen::HandshakeFailed;
  }
  out_.resize(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
  ScopedCertificate cert;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, cert.Receive()) != SEC_E_OK)
    cert.Take();
  certificateError_ = CheckServerCertificate(cert.get(), peer_.trusted, peer_.host);
  return certificateError_ == 0 ? TlsOpen::Ready : TlsOpen::CertificateRefused;
}

std::string TlsChannel::protocol() const {
  SecPkgContext_ConnectionInfo info{};
  if (!haveContext_ ||
      QueryContextAttributesW(const_cast<CtxtHandle*>(&context_), SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
    return "TLS";
  if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) return "TLS 1.3";
  if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) return "TLS 1.2";
  return "TLS";
}

StreamStatus TlsChannel::Send(const uint8_t* data, size_t size) {
  if (!haveContext_ || closed_ || out_.empty()) return StreamStatus::Failed;
  while (size > 0) {
    const size_t n = std::min<size_t>(size, sizes_.cbMaximumMessage);
    uint8_t* header = out_.data();
    memcpy(header + sizes_.cbHeader, data, n);
    SecBuffer parts[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
        {static_cast<ULONG>(n), SECBUFFER_DATA, header + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, header + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, parts};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &message, 0);
    if (status != SEC_E_OK) {
      error_ = static_cast<DWORD>(status);
      return StreamStatus::Failed;
    }
    // Header, data and trailer lie one after the other; the trailer may be shorter than asked.
    const StreamStatus s = transport_->Send(header, parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
    if (s != StreamStatus::Ok) {
      error_ = transport_->error();
      return s;
    }
    data += n;
    size -= n;
  }
  return StreamStatus::Ok;
}

StreamStatus TlsChannel::Receive(uint8_t* into, size_t room, size_t* got) {
  *got = 0;
  if (!haveContext_ || out_.empty()) return StreamStatus::Failed;
  if (deferred_ != StreamStatus::Ok) return deferred_;
  // What ends the stream once plaintext was taken in this call is said in the next.
  const auto end = [&](StreamStatus s) {
    if (*got == 0) return s;
    deferred_ = s;
    return StreamStatus::Ok;
  };
  for (;;) {
    *got += in_.TakePlain(into + *got, room - *got);
    uint8_t* record = nullptr;
    size_t size = 0;
    TlsRecordHead head;
    const RecordScan scan = *got == room ? RecordScan::NeedMore : in_.Front(&record, &size, &head);
    // With plaintext taken, only more application data that is here already
    // is decrypted into the room left (each call to the package is one
    // record: fewer calls of ours, larger writes of the caller's); anything
    // else waits for the next call.
    if (*got > 0 && (scan != RecordScan::Whole || head.type != kTlsApplicationData)) return StreamStatus::Ok;
    if (scan == RecordScan::Malformed) {
      error_ = static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE);
      return StreamStatus::Failed;
    }
    if (scan == RecordScan::Whole) {
      // One record at a time, decrypted in place.
      SecBuffer parts[4] = {{static_cast<ULONG>(size), SECBUFFER_DATA, record},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc message{SECBUFFER_VERSION, 4, parts};
      const SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
      DecryptResult kind = DecryptResult::Data;
      if (status == SEC_I_CONTEXT_EXPIRED) {
        kind = DecryptResult::Expired;
      } else if (status == SEC_I_RENEGOTIATE) {
        kind = DecryptResult::Renegotiate;
      } else if (status != SEC_E_OK) {
        error_ = static_cast<DWORD>(status);
        return end(StreamStatus::Failed);
      }
      const uint8_t* data = nullptr;
      size_t length = 0, extra = 0;
      for (const SecBuffer& part : parts) {
        if (part.BufferType == SECBUFFER_DATA) {
          data = static_cast<const uint8_t*>(part.pvBuffer);
          length = part.cbBuffer;
        } else if (part.BufferType == SECBUFFER_EXTRA) {
          extra = part.cbBuffer;
        }
      }
      if (!in_.Decrypted(kind, data, length, extra)) {
        error_ = static_cast<DWORD>(SEC_E_INTERNAL_ERROR);
        return end(StreamStatus::Failed);
      }
      if (kind == DecryptResult::Renegotiate) {
        // The handshake again with what has come; the certificate checked again.
        TlsOpen again = Handshake();
        if (again == TlsOpen::Ready) again = Checked();
        if (again == TlsOpen::ConnectionClosed) return end(StreamStatus::Cut);
        if (again == TlsOpen::Stalled) return end(StreamStatus::Stalled);
        if (again == TlsOpen::Cancelled) return end(StreamStatus::Cancelled);
        if (again != TlsOpen::Ready) {
          if (again == TlsOpen::CertificateRefused) error_ = certificateError_;
          return end(StreamStatus::Failed);
        }
      }
      continue;
    }
    if (in_.end() == TlsEnd::CloseNotify) return StreamStatus::End;
    if (in_.end() == TlsEnd::Cut) return StreamStatus::Cut;
    size_t space = 0, received = 0;
    uint8_t* at = in_.Room(&space);
    const StreamStatus s = transport_->Receive(at, space, &received);
    if (s == StreamStatus::Ok) {
      in_.Received(received);
    } else if (s == StreamStatus::End) {
      in_.StreamEnded();
    } else {
      error_ = transport_->error();
      return s;
    }
  }
}

void TlsChannel::Close() {
  if (!haveContext_ || closed_) return;
  closed_ = true;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof(type), SECBUFFER_TOKEN, &type};
  SecBufferDesc tokens{SECBUFFER_VERSION, 1, &token};
  if (ApplyControlToken(&context_, &tokens) != SEC_E_OK) return;
  SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outputs{SECBUFFER_VERSION, 1, &output};
  ULONG attributes = 0;
  const std::wstring target = Wide(target_);
  InitializeSecurityContextW(&credentials_, &context_,
                             target.empty() ? nullptr : const_cast<SEC_WCHAR*>(target.c_str()),
                             kContextFlags, 0, 0, nullptr, 0, &context_, &outputs, &attributes, nullptr);
  SendToken(output);
}

}  // namespace zxservice
