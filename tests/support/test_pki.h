// Certificates made at test time: a CA and a leaf it signed, written as PEM files.
#pragma once

#include <string>
#include <vector>

namespace tavrel::test {

struct TestPki {
  std::string dir;
  std::string caFile;    // the CA certificate
  std::string certFile;  // the leaf, then the CA
  std::string keyFile;   // the leaf's private key
  std::string leafPin;   // lower-case hex SHA-256 of the leaf's DER
};

enum class LeafValidity {
  Current,  // from an hour ago to a day ahead
  Expired,  // ended yesterday
};

// Names become the leaf's DNS names (IP literals its IP addresses). Aborts the test on failure.
TestPki makeTestPki(const std::vector<std::string>& names,
                    LeafValidity validity = LeafValidity::Current);

}  // namespace tavrel::test
