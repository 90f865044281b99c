/*
 * Checks a received message against the sent query, header first and then question by question in
 * order, and returns a fixed string for the first difference found.
 */
#include "dns/answer_check.h"

namespace tarnwick::dns {

const char* AnswerMismatch(const Msg& query, const Msg& answer, IdCheck id) {
  if (!answer.hdr.response) return "not a response";
  if (answer.hdr.opcode != query.hdr.opcode) return "opcode differs";
  if (id == IdCheck::Compare && answer.hdr.id != query.hdr.id) return "id differs";
  // Equal counts are needed before the loop, which indexes both lists by the query's size.
  if (answer.question.size() != query.question.size()) return "question count differs";
  for (std::size_t i = 0; i < query.question.size(); ++i) {
    const Question& q = query.question[i];
    const Question& a = answer.question[i];
    if (a.qtype != q.qtype) return "question type differs";
    if (a.qclass != q.qclass) return "question class differs";
    // Case may differ: some resolvers randomise it (0x20), and names compare without it.
    if (!a.name.EqualFold(q.name)) return "question name differs";
  }
  return nullptr;
}

}  // namespace tarnwick::dns
