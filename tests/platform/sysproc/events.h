// Reads the event log of the test's system process through the layer's connection.
#pragma once

#include "client/sysclient.h"
#include "sysproc/wire.h"

#include <string>
#include <vector>

namespace sysproctest {

inline std::vector<ntl::wire::EventRecord> ReadEvents(const std::string &source = "", uint64_t after = 0) {
  ntl::wire::Writer w;
  w.u64(after).u32(1000).str(source).u32(0).u32(0);
  std::string req = w.take(), reply;
  std::vector<ntl::wire::EventRecord> out;
  if (ntl::client::call(ntl::wire::kEvRead, req, &reply) != 0) return out;
  ntl::wire::Reader r(reply);
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) out.push_back(ntl::wire::get_event(r));
  return out;
}

// Whether some event of the source has an insertion string containing text.
inline bool HasEvent(const std::string &source, const std::string &text) {
  for (const auto &e : ReadEvents(source))
    for (const auto &s : e.strings)
      if (s.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace sysproctest
