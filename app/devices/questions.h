// The answers of the questions a job or a drop puts to the operator.
#pragma once

namespace kiv {

// The File Replace question: "The file ... is existed, do you want to cover it?"
enum ReplaceAnswer : int {
  REPLACE_YES = 0,
  REPLACE_YES_TO_ALL = 1,
  REPLACE_NO = 2,
  REPLACE_NO_TO_ALL = 3,
};

}  // namespace kiv
