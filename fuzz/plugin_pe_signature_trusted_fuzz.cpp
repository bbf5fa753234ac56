// The Authenticode check of a PE image from memory with trust anchors: the
// signer certificates of the seed and of the findings are trusted (as
// anchors of their own chains) and listed as signers, so a signature that
// still verifies reaches the image digest. Nothing may be read outside the
// bytes and nothing may leak, whatever the verdict.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Module/kPluginManager/CodeSigning.h"
#include "fuzz/PeSignatureInput.h"

namespace {

// "Kest Test Signer one" of corpus/plugin_pe_signature/signed.dll and of
// the trusted findings, each issued by a test root that is not kept.
constexpr const char* kTrustedSigners[] = {
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDMDCCAhigAwIBAgICEAAwDQYJKoZIhvcNAQELBQAwIDEeMBwGA1UEAwwVS2Vz\n"
    "dCBUZXN0IFBsdWdpbiBSb290MB4XDTI2MTIxMzA4NTcxN1oXDTM2MTIxMDA4NTcx\n"
    "N1owHzEdMBsGA1UEAwwUS2VzdCBUZXN0IFNpZ25lciBvbmUwggEiMA0GCSqGSIb3\n"
    "DQEBAQUAA4IBDwAwggEKAoIBAQCpu9pqJjtbBxlbNkKvzifyUwTEJpZelXe37Yfl\n"
    "5ZFBiMJDuTlofDPjEiYSG4XTE2+JzOxMmb0Wgk/LMnnF2hL6ww4Dvmzk5anKq32p\n"
    "6CdAgmdO95mrStBpc0YeaHJ9RpmpoWCSOUNznkwLgcVWYCIxRSXi4abkelhVW/I1\n"
    "UrAhv5BcHlm/j/5CEGmWXDvRQDRHt5HA37ab4Did93p4pM38i4U6bzfC8JbCAvXU\n"
    "AVn7+Jzu4ei3Jv6CxMClImQGhpaifhWOs7Vo2LhKah4BnjtG1k8Cg18odMmZtdsD\n"
    "aylyzPBkUL6cO7vEHK5jH5/OnoM8kLocsYr1v2L8yw9LjtEdAgMBAAGjdTBzMAwG\n"
    "A1UdEwEB/wQCMAAwDgYDVR0PAQH/BAQDAgeAMBMGA1UdJQQMMAoGCCsGAQUFBwMD\n"
    "MB0GA1UdDgQWBBTlGK+IWzadNAXXdstdSNf5boqk1TAfBgNVHSMEGDAWgBQNXFHU\n"
    "GAE5v4h9dAcyItfWPlxKFTANBgkqhkiG9w0BAQsFAAOCAQEAWkKjAwIAwL0nVbkI\n"
    "z5xgXKsR/fgL63k+d9193WL8DJc2Ev9cQ0x/0c1HYRwhopH4k/Fz8Q6cNBWNYX8s\n"
    "E6kq1u2oNBF5RhEh2mjSJGRdYquLuVhIObgEXLL0WG7TZtsvEazm4s6WMgReMlj2\n"
    "muEmpMvF4q6gxHfsUvvC3/Ivblip/jyVqQQXrusN0XV2HM9gNz34eSVwV/MdFxC/\n"
    "8/umEX8xxvk2cPYyLyMp3kLpwzTbzatJFMPhk0j6C1rqQQbMychx2a3AGk8ZUiA9\n"
    "5J6tRnzVD+MXFkqZknhuRxSOkdlnGqlRHu8oa3b5vaGJS4xhbSMfM8lgaRAet/MF\n"
    "uv9t3A==\n"
    "-----END CERTIFICATE-----\n"
    ,
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBozCCAUqgAwIBAgICEAAwCgYIKoZIzj0EAwIwIDEeMBwGA1UEAwwVS2VzdCBU\n"
    "ZXN0IFBsdWdpbiBSb290MB4XDTI2MTIxMzE4MzQyOVoXDTM2MTIxMDE4MzQyOVow\n"
    "HzEdMBsGA1UEAwwUS2VzdCBUZXN0IFNpZ25lciBvbmUwWTATBgcqhkjOPQIBBggq\n"
    "hkjOPQMBBwNCAAQYWr2XAZfTrQo6zecaMPDxyYeudIsDnWTdxJj4qv6wOnmOVoM/\n"
    "2JBT7mhwC8uKYMHLQ0eo6GwtcZLBHS2j9SLCo3UwczAMBgNVHRMBAf8EAjAAMA4G\n"
    "A1UdDwEB/wQEAwIHgDATBgNVHSUEDDAKBggrBgEFBQcDAzAdBgNVHQ4EFgQUV2pg\n"
    "y0HrgKXMnI5CJ+6b91P6q/8wHwYDVR0jBBgwFoAULS9zJa7SBZGTtv2VsN7dj9c6\n"
    "UDwwCgYIKoZIzj0EAwIDRwAwRAIgNSyFrKKqEUfj9m8ZxhRf4r9d3pTtOTG3jQ6K\n"
    "/qPIO+ECIHLC1EPaiRxmLqJOndiQM13E/GzPerO+o0KPO7gqgvCf\n"
    "-----END CERTIFICATE-----\n"
};

const Kest::Client::CodeSigningTrust& Trust() {
  static Kest::Client::CodeSigningTrust* trust = [] {
    auto* made = new Kest::Client::CodeSigningTrust();
    X509_STORE_set_flags(made->Store(), X509_V_FLAG_PARTIAL_CHAIN);
    for (const char* pem : kTrustedSigners) {
      BIO* bio = BIO_new_mem_buf(pem, -1);
      X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (certificate == nullptr) std::abort();
      Kest::Client::CertificateFingerprint fingerprint{};
      unsigned int length = 0;
      X509_digest(certificate, EVP_sha256(), fingerprint.data(), &length);
      made->AddSigner(fingerprint);
      made->AddRoot(certificate);
    }
    return made;
  }();
  return *trust;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::Client::SignedFileBytes file;
  Kest::Fuzz::BindSignedFileBytes(file, data, size);
  Kest::Client::VerifyPeSignature(file, "fuzz.dll", Trust());
  return 0;
}
