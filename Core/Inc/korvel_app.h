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
// A frame's picture, drawn into the framebuffer (the frame's steps from the
// clear to the readout; main sends it with TFT_ILI9163C_Display): the clear
// to blue, the range label, the frame's value (WartoscRamki), the maker
// label, the gauge and the readout.
void RysujRamke(void);

// ---- Measurement (app_pomiar.cpp) -----------------------------------------------------
#define L_POM_ADC 8     // ADC1 samples per block
#define VREF_VCC 3.2984 // volts of the converter's top code 4095
// Calibration of the divider per range: frame value = volts at the converter x factor.
#define KALIBRACJA_DZIELNIKA_0 1.05386416861827
#define KALIBRACJA_DZIELNIKA_1 1.08481262327416
#define KALIBRACJA_DZIELNIKA_2 1.0
#define KALIBRACJA_DZIELNIKA_3 1.0

extern volatile uint16_t PomiarAdc1; // latest block average, counts 0..4095
extern float NapiecieAdc1;           // PomiarAdc1 in volts at the converter, 0..3.2984
extern float wartDlaAuto;            // the last frame's normalised value, for the autoranging

// Volts at the converter for a block average: pomiar x 3.2984 / 4095, formed in
// double (product first) and rounded once to float.
float NapiecieZPomiaru(uint16_t pomiar);
// Frame step 5: the frame's normalised value (1.0 = full scale of range
// Zakres) from NapiecieAdc1 and the range's calibration; also stored in
// wartDlaAuto. Not clamped.
float WartoscRamki(void);
// SDADC1 end of conversion: acknowledge it and start the next ADC1 conversion.
void irqSDadc(void);

// ---- Ranges and autoranging (app_pomiar.cpp) -------------------------------------------
#define MAX_ZKRES 2 // highest range the autoranging selects
// Divider ratio of each range, as the readout multiplies by it.
#define D_WE_0 1
#define D_WE_1 11
#define D_WE_2 101
#define D_WE_3 1001

extern uint8_t Zakres;    // current range 0..3 (2 at power-up)
extern uint16_t dzielWej; // divider ratio of the current range (0 until the first selection)
extern uint8_t AutoOff;   // non-zero: the autoranging holds still

// Selects range z: Zakres = z, the switch outputs D10, D100, D1000 in that
// order, dzielWej. Any z above 2 gets range 3's outputs and ratio.
void dzielnikWejsciowy(uint8_t z);
// One range up to at most MAX_ZKRES / down to at least 0; both re-select the
// range they end on.
void ZakresUp(void);
void ZakresDown(void);
// Every pass of the loop: once the hold timer timAutoZakres has run out,
// reloads it with 1000 ms and steps up at wartDlaAuto >= 1.0, down below 0.03.
void AutoZakres(void);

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
// one blank before the unit ("526 mV", "5,50 V", "30,3 V", "500 V"). Leaves
// txt as it is for a range number above 3. Writes up to 46 bytes with the
// terminator: the values a measurement gives need at most 8 ("3476 mV"),
// but ranges 1 and 2 print any float in full, up to
// "-340282346638528859811704183484516925440,00 V" (45 characters); ranges 0
// and 3 saturate at 14 ("-2147483648 mV").
void FormatOdczyt(char *txt, uint8_t Zakres, uint16_t dzielWej, float wartosc);

namespace korvel {
// First occurrence of needle in the first len bytes of hay, stopping at hay's
// terminator (BSD strnstr; neither glibc nor newlib in strict C++ mode
// declares one). An empty needle matches at hay.
char *strnstr(char *hay, const char *needle, size_t len);
} // namespace korvel
