// Korvel application core: state shared between the main loop, the tick,
// the measurement, the ranging and the picture.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Why the chip was last reset; set once by main before HAL_Init.
struct Flagi {
    uint8_t Iwdg : 1; // independent watchdog
    uint8_t Por : 1;  // power-on / power-down
};
static_assert(sizeof(Flagi) == 1, "reset-cause flags fit one byte");
extern Flagi flagi;

extern volatile uint8_t init_fine;

// Software timers (ms), see irq1ms.
extern volatile uint16_t timPomiar;
extern volatile uint16_t timinitLcd;
extern volatile uint16_t timAutoZakres;

int main(void);

// ---- Needle gauge ---------------------------------------------------------------------
// The gauge for the normalised value wartosc (0 = needle horizontal, pointing
// left from the pivot at (123, 127); 1 = vertical, pointing up), drawn on top
// of the framebuffer: 21 ticks, the arc band, the needle. The value is not
// limited: off-panel parts of the needle are dropped.
void PrintWskaznik(float wartosc);
// The upper-left quarter of a circle outline of radius rad (px) about
// (x0, y0), both octants, without the two points on the axes.
void drawCircleKolor(int x0, int y0, uint8_t rad, uint16_t color);

// ---- Texts of the picture ---------------------------------------------------------
// Range label: magnitude and unit of each range's full scale. The unit texts
// are also the readout's units.
#define TXT_ZAKRES_0 "1000"
#define TXT_ZAKRES_1 "10"
#define TXT_ZAKRES_2 "100"
#define TXT_ZAKRES_3 "1kV" // carries its unit
#define TXT_JEDNOSTKA_0 "mV"
#define TXT_JEDNOSTKA_1 "V"
#define TXT_JEDNOSTKA_2 "V"
#define TXT_JEDNOSTKA_3 "V"

// Start-up screen (lengths in bytes, without the terminator).
extern const char _name1[6 + 1];      // first word of the product name
extern const char _name2[5 + 1];      // second word, drawn in swapped colours
extern const char _ver[12 + 1];       // firmware version
extern const char _date_time[20 + 1]; // build time, "Mmm dd yyyy hh:mm:ss" UTC
extern const char _auth[11 + 1];      // maker label, also on every frame
extern const char _email[15 + 1];     // maker's contact line
extern const char _prawa1[14 + 1];    // rights notice, five lines
extern const char _prawa2[13 + 1];
extern const char _prawa3[24 + 1];
extern const char _prawa4[18 + 1];
extern const char _prawa5[20 + 1];

// Range label of range Zakres at the top-left corner, in the font selected
// (16x16 in the frame): magnitude then unit, yellow, foreground only. Any
// range number above 2 shows the label of range 3.
void PrintZakres(uint8_t Zakres);

// Readout text of the frame's normalised value wartosc on range Zakres with
// divider ratio dzielWej: the value in the range's unit with a decimal comma,
// one blank before the unit ("526 mV", "5,50 V", "30,3 V", "500 V"). Needs 8
// bytes at txt; leaves txt as it is for a range number above 3.
void FormatOdczyt(char *txt, uint8_t Zakres, uint16_t dzielWej, float wartosc);

namespace korvel {
// First occurrence of needle in the first len bytes of hay, stopping at hay's
// terminator (BSD strnstr; neither glibc nor newlib in strict C++ mode
// declares one). An empty needle matches at hay.
char *strnstr(char *hay, const char *needle, size_t len);
} // namespace korvel
