// The parent proxy: PARENT read into where to connect and what to tell it,
// and PARENT_BYPASS, the targets that go direct. Pure: no sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address_list.h"
#include "host_list.h"
#include "ip_address.h"

namespace ferry {

struct parent_proxy {
  std::string host;  // in lower case; an IPv6 address keeps its brackets, as a request's host
  std::uint16_t port = 0;
  // "Proxy-Authorization: Basic ...\r\n" when PARENT names a user, else empty;
  // sent to the parent alone.
  std::string authorization_line;
};

// Reads "http://host:port" or "http://user:password@host:port", maybe with a
// path "/". User and password are percent-decoded; the user may hold no
// colon and neither any control character. The port is required. On failure
// returns false, `parent` unchanged and `problem` saying why.
bool parse_parent(std::string_view value, parent_proxy& parent, std::string& problem);

// "Basic " and the base64 of "user:password".
std::string basic_credentials(std::string_view user, std::string_view password);

struct parent_bypass {
  host_list names;      // names and .domains
  address_list ranges;  // addresses and ranges, of the target or of what it resolves to
};

// The default: localhost,127.0.0.0/8,::1.
parent_bypass default_parent_bypass();

// Reads PARENT_BYPASS: comma-separated names, .domains, addresses and
// ranges ("[::1]" or "::1"), or "none". An item holding a "/" or ":", or
// made of digits and dots, is read as an address or range, anything else as
// a name. Same failure contract as parse_parent.
bool parse_parent_bypass(std::string_view value, parent_bypass& bypass, std::string& problem);

// Whether `host` (as a request names it; an IPv6 address bracketed or not)
// goes direct: a listed name or domain, or an address in a listed range, be
// it the host itself or any of `resolved`.
bool bypasses(const parent_bypass& bypass, std::string_view host,
              const std::vector<ip_address>& resolved);

}  // namespace ferry
