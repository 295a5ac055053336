// The fonts: Noto Sans CJK loaded into the application's font database, the system
// font of a size and weight, and qs(), the way every std::string text reaches a widget.
#include "ui/ui_style.h"

#include <QFontDatabase>
#include <QStringList>

namespace quavel::ui {

namespace {
QString gSans = QStringLiteral("Noto Sans CJK KR");
QString gMono = QStringLiteral("Noto Sans Mono CJK KR");
}  // namespace

bool loadFonts() {
  static const bool loaded = [] {
    bool any = false;
    QStringList families;
    for (const char* file : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"}) {
      auto id = QFontDatabase::addApplicationFont(QString::fromUtf8(file));
      if (id < 0) continue;
      any = true;
      families += QFontDatabase::applicationFontFamilies(id);
    }
    // Without the files, fontconfig may still know the families by name.
    if (!any) families = QFontDatabase::families();
    for (const auto& f : families) {
      if (f == QLatin1String("Noto Sans CJK KR")) gSans = f;
      if (f == QLatin1String("Noto Sans Mono CJK KR")) gMono = f;
    }
    return families.contains(QStringLiteral("Noto Sans CJK KR"));
  }();
  return loaded;
}

QString sansFamily() {
  loadFonts();
  return gSans;
}

QString monoFamily() {
  loadFonts();
  return gMono;
}

QFont systemFont(int size, QFont::Weight weight, bool mono) {
  QFont f(mono ? monoFamily() : sansFamily());
  f.setPixelSize(size);
  f.setWeight(weight);
  f.setStyleStrategy(QFont::PreferAntialias);
  if (mono) f.setStyleHint(QFont::Monospace);
  return f;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace quavel::ui
