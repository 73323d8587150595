// LimitsDialog: the desktop UI's small settings dialog for the player's
// download and upload limits, in KiB/s with 0 for none ("No limit" in the
// boxes). It shows the limits in force and hands the new ones to the
// window when the player presses OK; Cancel changes nothing.
//
// GUI thread only. The boxes carry the object names "downloadLimit" and
// "uploadLimit" so that tests can find them.
#ifndef LAUNCHER_DESKTOP_UI_LIMITS_DIALOG_H
#define LAUNCHER_DESKTOP_UI_LIMITS_DIALOG_H

#include <QDialog>
#include <cstdint>

class QSpinBox;

namespace desktop_ui {

class LimitsDialog final : public QDialog {
 public:
  // The largest limit the launcher takes, in KiB/s.
  static constexpr int kMaxKiBs = 2097151;

  LimitsDialog(int64_t downloadKiBs, int64_t uploadKiBs, QWidget* parent);

  int64_t downloadKiBs() const;
  int64_t uploadKiBs() const;

 private:
  QSpinBox* download_;
  QSpinBox* upload_;
};

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_LIMITS_DIALOG_H
