// The program's icon, rendered from its SVG drawing.
#include "btapp/appicon.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "btapp/btapp.h"
#include "btapp/programicon.h"
#include "win32support/ui/aboutbox.h"
#include "win32support/ui/uiresources.h"

namespace {

// The live log window and its find dialog, and the file log window.
constexpr int cLiveLogIconId = 111;
constexpr int cFileLogIconId = 112;

}  // namespace

QImage RenderProgramIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer{QByteArray(kProgramIconSvg)};
  if (!renderer.isValid()) return QImage();
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return image;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    QImage image = RenderProgramIcon(size);
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void RegisterProgramIcons() {
  QIcon icon = ProgramIcon();
  for (int id : {kMainIconId, cLiveLogIconId, cFileLogIconId, cAboutIconId}) RegisterIconResource(id, icon);
  // Dialogs and boxes of their own (the About box, the transport select
  // dialog, message boxes) show it too.
  if (QGuiApplication::instance() != nullptr) QGuiApplication::setWindowIcon(icon);
}
