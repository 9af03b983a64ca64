// How a job reaches the operator and the pages of a front end: through the
// UI-neutral dispatcher, as messages that the front end answers.
//
// Thread rule: a JobFrontEnd is set on the front end's thread before a run
// starts and only read by workers; ask() sends (the worker waits for the answer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/devices/dispatcher.h"
#include "app/devices/front_end_messages.h"

namespace kiv {

// A Yes/No question for the operator, sent to the job's page: the payload is the
// question text (std::string), the answer kAnswerYes or anything else for No.
inline constexpr uint32_t kMsgAskYesNo = kMsgUser + 1010;  // 2034
inline constexpr int64_t kAnswerYes = 1;

struct JobFrontEnd {
  Dispatcher* dispatcher = nullptr;
  Receiver* page = nullptr;
  bool valid() const { return dispatcher && page; }

  // The Yes/No question; No when nobody can answer.
  bool askYesNo(const std::string& question) const {
    if (!valid()) return false;
    Message m{kMsgAskYesNo, question.size() + 1, 0, std::make_shared<std::string>(question)};
    return dispatcher->send(page, std::move(m)) == kAnswerYes;
  }
  // MSG_ASK_REPLACE with the file name (wParam its length with the terminator,
  // the payload the name as std::string); the File Replace answer, or
  // REPLACE_NO_TO_ALL when nobody can answer.
  int askReplace(const std::string& name) const {
    if (!valid()) return REPLACE_NO_TO_ALL;
    Message m{MSG_ASK_REPLACE, name.size() + 1, 0, std::make_shared<std::string>(name)};
    int64_t answer = dispatcher->send(page, std::move(m));
    return answer >= REPLACE_YES && answer <= REPLACE_NO_TO_ALL ? static_cast<int>(answer) : REPLACE_NO;
  }
  bool post(uint32_t message, uint64_t wParam = 0) const {
    return valid() && dispatcher->post(page, Message{message, wParam, 0});
  }
  template <class T>
  bool post(uint32_t message, uint64_t wParam, std::shared_ptr<T> payload) const {
    return valid() && dispatcher->post(page, Message{message, wParam, 0, std::move(payload)});
  }
  int64_t send(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0) const {
    return valid() ? dispatcher->send(page, Message{message, wParam, lParam}) : 0;
  }
};

}  // namespace kiv
