#pragma once
// A Redis reply as a plain value: hiredis frees its own reply objects as soon as the
// callback returns, so what the caller keeps is copied out here.
#include <string>
#include <vector>

struct redisReply;

namespace corvane::hiredis {

struct Reply {
  enum class Type { string, array, integer, nil, status, error };

  Type type = Type::nil;
  std::string text;  ///< string, status and error replies
  long long integer = 0;
  std::vector<Reply> elements;

  static Reply from(const redisReply& reply);
  bool isError() const { return type == Type::error; }
};

}  // namespace corvane::hiredis
