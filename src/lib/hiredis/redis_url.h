#pragma once
// Where a Redis server is: "redis://[:password@]host[:port][/db]".
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::hiredis {

struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  ///< empty: no AUTH
  int database = 0;
};

Result<ServerAddress> parseRedisUrl(std::string_view url);

/// The address without its password, for logs.
std::string printable(const ServerAddress& address);

}  // namespace corvane::hiredis
