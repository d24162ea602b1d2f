// The PROXY header parser on any bytes: every prefix of the input, as the
// bytes arrive one by one. A complete header lies within the bytes and stays
// complete, with the same length, as more come; a malformed start stays
// malformed; and a source is of a family the servers know.
#include "ProxyHeader.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > PROXY_HEADER_MAX + 64) size = PROXY_HEADER_MAX + 64;
  ProxyHeaderStatus last = kProxyIncomplete;
  int completeLength = -1;
  for (size_t n = 1; n <= size; ++n) {
    ProxyHeader h;
    ProxyHeaderStatus status = ParseProxyHeader(data, static_cast<int>(n), &h);
    if (last == kProxyMalformed && status != kProxyMalformed) abort();
    if (last == kProxyComplete && (status != kProxyComplete || h.length != completeLength)) abort();
    if (status == kProxyComplete) {
      if (h.length <= 0 || h.length > static_cast<int>(n) || h.length > PROXY_HEADER_MAX) abort();
      if (h.hasSource && h.family != AF_INET && h.family != AF_INET6) abort();
      completeLength = h.length;
    }
    if (status == kProxyIncomplete && n >= PROXY_HEADER_MAX) abort();
    last = status;
  }
  // Address texts: whatever the bytes are, the parse stays within its 16 bytes.
  int family = 0;
  BYTE bytes[16];
  size_t textLength = size < 64 ? size : 64;
  if (ParseAddressText(reinterpret_cast<const char *>(data), static_cast<int>(textLength), &family, bytes) &&
      family != AF_INET && family != AF_INET6)
    abort();
  return 0;
}
