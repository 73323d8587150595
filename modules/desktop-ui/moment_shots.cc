/*
 * Records one moment per call to take(): first the optional picture of the window, then the
 * optional line in the status file. The two outputs are independent, and a failure in either is
 * reported on stderr without stopping the launcher.
 */
#include "modules/desktop-ui/moment_shots.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLayout>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <cstdio>
#include <utility>

namespace desktop_ui {

MomentShots::MomentShots(std::string folder, std::string statusFile)
    : folder_(std::move(folder)), statusFile_(std::move(statusFile)) {}

void MomentShots::take(const std::string& moment, QWidget& window, const QString& shownStatus) {
  if (!enabled()) return;
  // Counted per moment name, and even without a folder. The third "downloading" gives count 3 and
  // the file "downloading-3.png"; the first has no number.
  const int count = ++taken_[moment];
  std::string fileName = "-";
  if (!folder_.empty()) {
    fileName = moment + (count > 1 ? "-" + std::to_string(count) : std::string()) + ".png";
    const QString path = QString::fromStdString(folder_ + "/" + fileName);
    // Texts set in this turn of the event loop have only asked for a new
    // layout; lay out now so the picture shows them whole.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* layout = window.layout()) layout->activate();
    // A failed save does not return: the status line below is still written and carries the file
    // name.
    if (!window.grab().save(path, "PNG")) {
      std::fprintf(stderr, "desktop UI: cannot save the screenshot %s\n", path.toLocal8Bit().constData());
    }
  }
  if (statusFile_.empty()) return;
  QFile file(QString::fromStdString(statusFile_));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    std::fprintf(stderr, "desktop UI: cannot append to the status file %s\n", statusFile_.c_str());
    return;
  }
  QString shown = shownStatus;
  // Tabs separate the fields and a newline ends the record, so both become spaces within the
  // status text.
  shown.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QByteArray line = QByteArray::fromStdString(moment + "\t" + fileName + "\t") + shown.toUtf8() + "\n";
  file.write(line);
}

}  // namespace desktop_ui
