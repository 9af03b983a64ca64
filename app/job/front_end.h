// How a job reaches the operator and the page that owns it: questions are calls
// with enum answers, the page's refreshes are calls too, and the dispatcher moves
// each onto the front end's thread (a question waits for its answer there).
//
// Thread rule: a JobFrontEnd is set on the front end's thread before a run starts
// and only read by workers. JobPage's functions run on the front end's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/devices/dispatcher.h"
#include "app/devices/questions.h"

namespace kiv {

// The reserved-area layout of the transfer job's "Rsv Info", all in KB.
struct RsvLayout {
  uint32_t aKb = 0;
  uint32_t bKb = 0;
  uint32_t fwStartKb = 0;
  uint32_t fwSizeKb = 0;
  uint32_t nandKb = 0;
};

// The page a job belongs to. Every function has a do-nothing default (the
// questions: No), so a page implements only what it shows.
class JobPage {
 public:
  virtual ~JobPage() = default;
  // A Yes/No question for the operator.
  virtual bool askYesNo(const std::string& /*question*/) { return false; }
  // "The file ... is existed, do you want to cover it?" for a device or PC file name.
  virtual ReplaceAnswer askReplace(const std::string& /*name*/) { return REPLACE_NO_TO_ALL; }
  // The reserved-area tree was refilled from the first device: draw it again.
  virtual void rsvTreeFilled() {}
  // The reserved-area tree of a device should be read again (after burns).
  virtual void refreshRsvTree(uint32_t /*deviceIndex*/) {}
  // Files were fetched into the working folder: its tree should be read again.
  virtual void refreshWorkTree() {}
  // The reserved-area layout that "Rsv Info" read.
  virtual void showRsvInfo(const RsvLayout& /*layout*/) {}
};

struct JobFrontEnd {
  Dispatcher* dispatcher = nullptr;
  JobPage* page = nullptr;
  bool valid() const { return dispatcher && page; }

  // The Yes/No question; No when nobody can answer.
  bool askYesNo(const std::string& question) const {
    bool yes = false;
    if (valid()) dispatcher->send(page, [&] { yes = page->askYesNo(question); });
    return yes;
  }
  // The File Replace question; No to All when nobody can answer.
  ReplaceAnswer askReplace(const std::string& name) const {
    ReplaceAnswer answer = REPLACE_NO_TO_ALL;
    if (valid()) dispatcher->send(page, [&] { answer = page->askReplace(name); });
    return answer;
  }
  // Runs fn with the page on the front end's thread, queued; false when dropped.
  template <class Fn>
  bool post(Fn fn) const {
    JobPage* p = page;
    return valid() && dispatcher->post(p, [p, fn = std::move(fn)] { fn(*p); });
  }
  // The same, waiting until it has run.
  template <class Fn>
  bool send(Fn fn) const {
    JobPage* p = page;
    return valid() && dispatcher->send(p, [p, fn = std::move(fn)] { fn(*p); });
  }
};

}  // namespace kiv
