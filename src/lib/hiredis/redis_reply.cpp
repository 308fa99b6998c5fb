/*
 * Copies a hiredis reply tree into a Reply value: the type is mapped, the string bytes and the
 * integer are copied, and array elements are converted one by one through recursion.
 */
#include "lib/hiredis/redis_reply.h"

#include <hiredis/hiredis.h>

namespace corvane::hiredis {

Reply Reply::from(const redisReply& reply) {
  Reply out;
  switch (reply.type) {
    case REDIS_REPLY_STRING: out.type = Type::string; break;
    case REDIS_REPLY_ARRAY: out.type = Type::array; break;
    case REDIS_REPLY_INTEGER: out.type = Type::integer; break;
    case REDIS_REPLY_STATUS: out.type = Type::status; break;
    case REDIS_REPLY_ERROR: out.type = Type::error; break;
    default: out.type = Type::nil; break;
  }
  // Assigning with the length keeps embedded zero bytes; a reply with no string leaves text empty.
  if (reply.str != nullptr) out.text.assign(reply.str, reply.len);
  out.integer = reply.integer;
  if (reply.type == REDIS_REPLY_ARRAY) {
    out.elements.reserve(reply.elements);
    for (size_t i = 0; i < reply.elements; ++i) out.elements.push_back(from(*reply.element[i]));
  }
  return out;
}

}  // namespace corvane::hiredis
