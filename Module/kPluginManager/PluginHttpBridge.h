// The plugin HTTP bridge: a plugin's outbound HTTP request (the HttpRequest
// slot of its host callbacks) runs as a job on the "internet" queue through
// the plugin manager's HttpClient, synchronously or, for plugins of
// interface 17.1.0 and later that pass a completion, asynchronously with the
// answer handed back as a job on the plugin's own queue.
//
// Threads: the slot is called from any plugin thread; the transfers run on
// the HttpClient's worker; the bridge keeps no state between requests.
#pragma once

#include "net/HttpClient.h"
#include "remoting/binding/kest_plugin_abi.h"

namespace Kest::Client {

// Slot 1 of PluginHostCallbacks. out is zeroed and gets the release function
// ReleasePluginHttpResponse first. Synchronous: out holds the answer when the
// call returns ("Shutting down" with result -1 when the job is refused or the
// scheduler stops first). Asynchronous: the request is copied and the call
// returns at once; out is filled right before completion runs on the
// plugin's queue ("Scheduler shutting down", called at once, when the job
// is refused). A null request or URL is answered like a refused scheme.
void PluginHttpRequestCallback(PluginHostCallbacks* self, PluginHttpResponse* out,
                               const PluginHttpRequest* request);

// Frees body, every header text and the header array, then zeroes the
// record (release included).
void ReleasePluginHttpResponse(PluginHttpResponse* response);

// Frees a copy made by the asynchronous form: URL, body, every header text,
// the header array and the record. Nothing for null.
void FreePluginHttpRequestCopy(PluginHttpRequest* copy);

// An owned array of owned copies of headers (null when empty or out of
// memory; count then 0).
PluginHeader* CopyPluginHeaders(const HttpClient::HeaderList& headers, uint32_t& count);

// For a TLS failure (CURLcode 35, 60, 83 or 91), logs at OKAY in GEN and NET
// the certificates the response recorded: subject, issuer, serial number,
// validity and PEM of each; nothing for other codes.
void LogSslFailureCertificates(const HttpClient::Request& request,
                               const HttpClient::Response& response);

}  // namespace Kest::Client
