// An IPv4 address on a tool's command line: dotted, or a host name that resolves to one.
#pragma once

#include <netinet/in.h>

#include <string>

// The address `text`, the value of `option`, stands for. Throws UsageError for a number in
// another form than four dotted decimals (such as "127.1") and for a name that does not
// resolve to an IPv4 address, telling why.
in_addr HostAddress(const std::string& option, const std::string& text);

// The same for a multicast group; throws UsageError for an address outside 224.0.0.0/4.
in_addr MulticastGroupAddress(const std::string& option, const std::string& text);

// The address in dotted form.
std::string DottedAddress(in_addr address);
