// The small dialogs: About, the wait box, File Replace, Rsv Info and Set File.
// Their checks and texts come from app/front/dialog_rules.h.
//
// Thread rule: UI thread only.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QString>
#include <functional>

#include "app/front/dialog_rules.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace kiv::ui {

class PathLabel;

// A dialog's buttons at its bottom right: the default button (its text and object
// name given; a click runs onOk) and "Cancel" ("cancelButton", rejects).
struct DialogButtons {
  QHBoxLayout* row;
  QPushButton* ok;
  QPushButton* cancel;
};
DialogButtons MakeDialogButtons(QDialog* dialog, const QString& okText, const char* okId, std::function<void()> onOk);

class AboutBox final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(AboutBox)

 public:
  explicit AboutBox(QWidget* parent = nullptr);
};

// Shown during long work on the UI thread; no buttons.
class WaitBox final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(WaitBox)

 public:
  explicit WaitBox(QWidget* parent = nullptr);
  // Shows the box (moved 65 pixels right and 100 down from where it was placed)
  // with the text at once.
  void showText(const QString& text);
  void setText(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* text_;
};

// The File Replace question; exec() returns REPLACE_YES .. REPLACE_NO_TO_ALL.
class FileReplaceDialog final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(FileReplaceDialog)

 public:
  FileReplaceDialog(const QString& name, QWidget* parent = nullptr);
  // Closing or Escape answers No.
  void reject() override;
};

// Shows the reserved-area layout; "Set Size" accepts new A and B sizes.
class RsvInfoDialog final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(RsvInfoDialog)

 public:
  RsvInfoDialog(const front::RsvInfo& info, QWidget* parent = nullptr);
  // After Accepted: the new sizes in KB (the dialog accepts only when they changed
  // and fit).
  uint32_t aKB() const { return aKB_; }
  uint32_t bKB() const { return bKB_; }

 private:
  void onSetSize();
  front::RsvInfo info_;
  QLineEdit* a_;
  QLineEdit* b_;
  uint32_t aKB_ = 0, bKB_ = 0;
};

// Picks the firmware file among the "*.bin" files of the working folder.
class SetFileDialog final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(SetFileDialog)

 public:
  SetFileDialog(const QString& workingFolder, uint32_t limitKB, QWidget* parent = nullptr);
  const QString& chosenPath() const { return path_; }
  const QString& chosenName() const { return name_; }

 private:
  void choose(QListWidgetItem* item);
  void onOk();
  QString folder_;
  uint32_t limitKB_;
  QListWidget* list_;
  PathLabel* selected_;
  QString path_, name_;
};

}  // namespace kiv::ui
