// Space setting and character mapping of the panel's text.
#include "graph.h"

uint8_t LenFontSpc = 3;

// Texts already hold glyph codes (0x14 is the small "ł", for instance), so the mapping
// is the identity; there is no code-page conversion. The special codes are listed so
// that a future mapping cannot move them by accident.
char LcdWin2Lcd(char znak) {
    switch (znak) {
    case LCDCHAR_COPYRIGHT_c:
        return LCDCHAR_COPYRIGHT_c;
    case LCDCHAR_RESERVED_c:
        return LCDCHAR_RESERVED_c;
    case LCDCHAR_OHM_c:
        return LCDCHAR_OHM_c;
    case LCDCHAR_MIKRO_c:
        return LCDCHAR_MIKRO_c;
    case LCDCHAR_DIODE_c:
        return LCDCHAR_DIODE_c;
    case LCDCHAR_STOPNIE_C_c:
        return LCDCHAR_STOPNIE_C_c;
    case LCDCHAR_STOPNIE_F_c:
        return LCDCHAR_STOPNIE_F_c;
    default:
        return znak;
    }
}
