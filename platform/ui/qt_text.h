// The text boundary to Qt: the system's texts are ISO-8859-1 bytes, Qt's are QString. Only the
// facade's own sources include this; the system's code never sees a QString.
#pragma once

#include <QString>
#include <string>

namespace platform::ui {

inline QString ToQt(const std::string& latin1) {
    return QString::fromLatin1(latin1.data(), static_cast<int>(latin1.size()));
}

// Characters outside ISO-8859-1 become "?".
inline std::string FromQt(const QString& text) {
    QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace platform::ui
