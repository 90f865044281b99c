// Whether a message read from an upstream is the answer to the query that was sent.
//
// An upstream (or anyone who can race it over UDP) may send a message that carries the right id
// but answers another question; relayed and cached under the asked name, it would poison every
// later answer. So a message is taken only when it is a response (QR set) to the query's opcode,
// its question section is the query's (same count, each name equal ignoring ASCII case, same type
// and class) and, where the transport uses ids to pair them, its id is the query's.
#pragma once

#include "dns/msg.h"

namespace tarnwick::dns {

enum class IdCheck : bool { Skip, Compare };

// Null when answer answers query; otherwise a short reason for a log line ("not a response",
// "opcode differs", "id differs", "question count differs", "question name differs",
// "question type differs", "question class differs"). With IdCheck::Skip the ids are not
// compared (the transport paired the messages some other way).
const char* AnswerMismatch(const Msg& query, const Msg& answer, IdCheck id = IdCheck::Compare);

}  // namespace tarnwick::dns
