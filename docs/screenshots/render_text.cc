// Draws a text file (a terminal screen from tmux capture-pane) into a PNG
// in a monospace font, light on dark, one character cell per column.
// Built and run by capture-controls.sh:  render_text <text file> <png>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 3) return 2;
  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) return 3;
  QStringList lines = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(15);
  font.setStyleHint(QFont::Monospace);
  QFontMetrics metrics(font);
  const int cell = metrics.horizontalAdvance(QLatin1Char('M'));
  const int line = metrics.lineSpacing();
  int columns = 0;
  for (const QString& text : lines) columns = std::max(columns, static_cast<int>(text.size()));
  const int margin = 12;
  QImage image(columns * cell + 2 * margin, static_cast<int>(lines.size()) * line + 2 * margin,
               QImage::Format_RGB32);
  image.fill(QColor(0x1e, 0x1e, 0x1e));
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(QColor(0xd8, 0xd8, 0xd8));
  for (int row = 0; row < lines.size(); ++row)
    painter.drawText(margin, margin + row * line + metrics.ascent(), lines[row]);
  painter.end();
  return image.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 4;
}
