// Name resolution and DNS TXT queries.
//
// Resolution goes through getaddrinfo; its errors are reported as the WSA
// numbers the program compares (11001 host not found, 11002 try again, 11003
// no recovery). TXT queries go through the system resolver library; tests
// point it at a responder on 127.0.0.1 instead of the system's name server.
// Thread-safe, except SetDnsServerPortForTesting, which tests call while no
// query runs.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct addrinfo;

namespace Kest::Platform {

// getaddrinfo of host and the decimal text of port with zeroed hints
// (AF_UNSPEC, no flags). On success *out holds the list (free it with
// freeaddrinfo) and 0 is returned; otherwise the WSA number of the error.
uint32_t ResolveHost(const char* host, uint16_t port, addrinfo** out);

// getaddrinfo of the local machine's name with only family and socket type
// set in the hints; the WSA number on failure.
uint32_t ResolveLocalHost(int family, int socketType, addrinfo** out);

// The WSA number of a getaddrinfo error.
uint32_t WsaErrorFromAddrInfoError(int error);

// The strings of the first TXT record that the resolver returns for name, in
// order; false when the query fails, no TXT record came back or the answer is
// malformed.
bool QueryTxtRecord(const char* name, std::vector<std::string>* out);

// Test hook: a non-zero port sends every TXT query to 127.0.0.1:port (one
// try, one second per try); 0 restores the system's name servers.
void SetDnsServerPortForTesting(uint16_t port);

// The strings of the first TXT record in the answer section of a DNS
// answer; false when the answer is malformed or holds no TXT record.
bool ParseTxtAnswer(const uint8_t* answer, size_t size, std::vector<std::string>* out);

// Pulls the character strings out of TXT record data; false when a length
// runs past the end.
bool ParseTxtRecordData(const uint8_t* data, size_t size, std::vector<std::string>* out);

}  // namespace Kest::Platform
