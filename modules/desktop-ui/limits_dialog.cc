/*
 * Builds a modal-style form with two spin boxes, prefilled with the limits passed in, and an
 * OK/Cancel pair that ends the dialog as accepted or rejected. It applies nothing itself: the code
 * that opens it reads the two getters afterwards, and should take their values only when the
 * dialog was accepted.
 */
#include "modules/desktop-ui/limits_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

namespace desktop_ui {
namespace {

// The range must be set before the value, because a new QSpinBox stops at 99 and would cut a
// larger limit. The special text replaces the number at the box's minimum, so it marks 0 only
// while the minimum is 0.
QSpinBox* makeLimitBox(const char* name, int64_t value, QWidget* parent) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(name);
  box->setRange(0, LimitsDialog::kMaxKiBs);
  box->setSuffix(QStringLiteral(" KiB/s"));
  // 0 is no limit, and reads as such.
  box->setSpecialValueText(QStringLiteral("No limit"));
  // Clamped while still 64-bit: 4294967297 becomes kMaxKiBs, where narrowing it first would give
  // 1.
  box->setValue(static_cast<int>(std::clamp<int64_t>(value, 0, LimitsDialog::kMaxKiBs)));
  box->setAccelerated(true);
  return box;
}

}  // namespace

LimitsDialog::LimitsDialog(int64_t downloadKiBs, int64_t uploadKiBs, QWidget* parent)
    : QDialog(parent),
      download_(makeLimitBox("downloadLimit", downloadKiBs, this)),
      upload_(makeLimitBox("uploadLimit", uploadKiBs, this)) {
  setObjectName(QStringLiteral("limitsDialog"));
  setWindowTitle(QStringLiteral("Transfer limits"));
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Download"), download_);
  form->addRow(QStringLiteral("Upload"), upload_);
  auto* hint = new QLabel(QStringLiteral("0 means no limit. The limits hold for every download of the "
                                         "launcher and are kept for the next start."),
                          this);
  hint->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("limitsButtons"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(hint);
  layout->addWidget(buttons);
}

// Both getters return what the box holds now, within 0..kMaxKiBs, even after Cancel.
int64_t LimitsDialog::downloadKiBs() const { return download_->value(); }
int64_t LimitsDialog::uploadKiBs() const { return upload_->value(); }

}  // namespace desktop_ui
