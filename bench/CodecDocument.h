// A deterministic sample document for the codec benchmarks: an array of
// records with every JSON kind, as JSON text of about the requested size.
#pragma once

#include <cstdio>
#include <string>

namespace Kest::bench {

inline std::string MakeJsonDocument(size_t targetBytes) {
  std::string out = "[";
  char buf[512];
  for (unsigned i = 0; out.size() < targetBytes; ++i) {
    if (i > 0) out += ',';
    int n = std::snprintf(
        buf, sizeof buf,
        "{\"id\":%u,\"name\":\"user-%u\",\"email\":\"user%u@example.com\",\"score\":%.17g,"
        "\"balance\":%d,\"active\":%s,\"tags\":[\"alpha\",\"beta\",\"tag-%u\"],"
        "\"position\":{\"x\":%.6f,\"y\":%.6f,\"z\":null},"
        "\"history\":[%u,%u,%u,%u],\"note\":\"line one\\nline two \\u00e9\"}",
        i, i, i, i * 0.731 + 0.1, static_cast<int>(i % 1000) - 500, i % 3 ? "true" : "false",
        i % 97, i * 0.25, -(i * 0.5), i, i * 2, i * 3, i * 5);
    out.append(buf, static_cast<size_t>(n));
  }
  out += ']';
  return out;
}

}  // namespace Kest::bench
