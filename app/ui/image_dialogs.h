// The "Set Image Size" dialog of the image builder and the "Card ISP" dialog of
// the burn-file writer. Their checks live in app/image and app/cardisp.
//
// Thread rule: UI thread only.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <functional>

#include "app/image/image_sizing.h"
#include "app/settings/settings.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kiv::ui {

class SetImageSizeDialog final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(SetImageSizeDialog)

 public:
  // Block size detection on a device: start() starts the job (false when it could
  // not start); detected() gives its answer in bytes once idle comes back.
  struct Detection {
    std::function<bool()> start;
    std::function<int64_t()> detected;
  };

  // which: 1 A, 2 B, 3 both. Sizes in KB.
  SetImageSizeDialog(SettingsRecord& settings, SettingsReader& reader, image::SizingState& sizing, uint32_t aKB,
                     uint32_t bKB, int which, Detection detection, QWidget* parent = nullptr);
  uint32_t aKB() const { return dialog_.aKB; }
  uint32_t bKB() const { return dialog_.bKB; }
  // The run state, forwarded by the page.
  void setIdle(bool idle);

 private:
  void onOk();
  void onDetect();
  void onSave();
  void showCurrentBlock();
  void readFields();

  SettingsRecord& settings_;
  SettingsReader& reader_;
  image::SizingState& sizing_;
  Detection detection_;
  image::SizeDialog dialog_;
  int64_t detected_ = 0;
  bool detecting_ = false;
  QLineEdit* a_;
  QLineEdit* b_;
  QLabel* current_;
  QCheckBox* enable_;
  QLabel* detectedLabel_;
  QPushButton* detect_;
  QPushButton* save_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

class CardIspDialog final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(CardIspDialog)

 public:
  CardIspDialog(const QString& fileName, int mode, QWidget* parent = nullptr);
  QString fileName() const;
  int mode() const;

 private:
  void onOk();
  QButtonGroup* modes_;
  QLineEdit* name_;
};

}  // namespace kiv::ui
