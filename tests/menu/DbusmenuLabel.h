#pragma once
// How a StatusNotifier panel draws a dbusmenu item's label: "__" is one "_", a single "_" is no
// character but the mark of the next one as the mnemonic, and every other character ("&" too) is
// itself. GTK's panels (Xfce's status tray, through libdbusmenu-gtk) read it so in gtklabel.c's
// separate_uline_pattern, which also drops a "_" that ends the label; Plasma's libdbusmenuqt
// (DBusMenuImporter's swapMnemonicChar) reads it the same way.
#include <string>

namespace ferrowave::test {

inline std::string dbusmenuDrawn(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && ++i == label.size()) break;
        out += label[i];
    }
    return out;
}

// Whether `label` marks a mnemonic: it holds a "_" that is not one of a "__" pair.
inline bool dbusmenuMarksMnemonic(const std::string& label) {
    for (std::size_t i = 0; i < label.size(); ++i)
        if (label[i] == '_' && (++i == label.size() || label[i] != '_')) return true;
    return false;
}

}  // namespace ferrowave::test
