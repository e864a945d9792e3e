// Texts of the picture: the start-up screen's lines, the range label and the
// readout's number.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "Pantric.h"
#include "ansi.h"
#include "app_czas.h"
#include "graph.h"
#include "korvel_app.h"

const char _name1[] = "Korvel";
const char _name2[] = "Meter";
const char _ver[] = "v1.0 rev2001";
const char _auth[] = "Korvel Labs";
const char _email[] = "lab@korvel.test";
const char _prawa1[] = LCDCHAR_COPYRIGHT_s " Korvel Labs.";
const char _prawa2[] = "Terms of use:";
const char _prawa3[] = "Copying or altering this";
const char _prawa4[] = "firmware needs the";
const char _prawa5[] = "Korvel Labs' consent";

// The build time comes from the build (seconds since 1970, UTC), never from
// the compiler's clock, so that the same sources give the same image.
static_assert(KORVEL_BUILD_EPOCH >= 0 && KORVEL_BUILD_EPOCH < CZAS_TEKST_KONIEC, "build time out of range");
static constexpr CzasTekst CZAS_BUDOWY = czas_tekst(KORVEL_BUILD_EPOCH);
const char _date_time[] = {
    CZAS_BUDOWY.s[0],  CZAS_BUDOWY.s[1],  CZAS_BUDOWY.s[2],  CZAS_BUDOWY.s[3],  CZAS_BUDOWY.s[4],
    CZAS_BUDOWY.s[5],  CZAS_BUDOWY.s[6],  CZAS_BUDOWY.s[7],  CZAS_BUDOWY.s[8],  CZAS_BUDOWY.s[9],
    CZAS_BUDOWY.s[10], CZAS_BUDOWY.s[11], CZAS_BUDOWY.s[12], CZAS_BUDOWY.s[13], CZAS_BUDOWY.s[14],
    CZAS_BUDOWY.s[15], CZAS_BUDOWY.s[16], CZAS_BUDOWY.s[17], CZAS_BUDOWY.s[18], CZAS_BUDOWY.s[19],
    0,
};

static_assert(sizeof(_name1) == 7 && sizeof(_name2) == 6 && sizeof(_ver) == 13 && sizeof(_date_time) == 21);
static_assert(sizeof(_auth) == 12 && sizeof(_email) == 16);
static_assert(sizeof(_prawa1) == 15 && sizeof(_prawa2) == 14 && sizeof(_prawa3) == 25 && sizeof(_prawa4) == 19 &&
              sizeof(_prawa5) == 21);

void PrintZakres(uint8_t Zakres) {
    uint8_t pozX = 0;
    const uint8_t pozY = 0;
    const char *zakres = TXT_ZAKRES_3;
    const char *jednostka = nullptr;
    switch (Zakres) {
    case 0:
        zakres = TXT_ZAKRES_0;
        jednostka = TXT_JEDNOSTKA_0;
        break;
    case 1:
        zakres = TXT_ZAKRES_1;
        jednostka = TXT_JEDNOSTKA_1;
        break;
    case 2:
        zakres = TXT_ZAKRES_2;
        jednostka = TXT_JEDNOSTKA_2;
        break;
    default:
        break;
    }
    pozX = static_cast<uint8_t>(TFT_ILI9163C_PrintString_P(pozX, pozY, zakres, ANSI_YELLOW));
    if (jednostka != nullptr) {
        TFT_ILI9163C_PrintString_P(pozX, pozY, jednostka, ANSI_YELLOW);
    }
}

// Truncation toward zero to int as the chip's conversion makes it: a value
// beyond int's range gives its nearest end, one that is not a number 0.
static int obetnij(float v) {
    if (isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return INT_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

// Products in single precision, as the value is held; the integer formats
// truncate toward zero (526.93 mV reads 526 mV).
void FormatOdczyt(char *txt, uint8_t Zakres, uint16_t dzielWej, float wartosc) {
    const float wejscie = static_cast<float>(dzielWej) * wartosc; // volts at the input terminals
    switch (Zakres) {
    case 0:
        sprintf(txt, "%d %s", obetnij(wejscie * 1000.0f), TXT_JEDNOSTKA_0);
        break;
    case 1:
        sprintf(txt, "%.2f %s", static_cast<double>(wejscie), TXT_JEDNOSTKA_1);
        break;
    case 2:
        sprintf(txt, "%.1f %s", static_cast<double>(wejscie), TXT_JEDNOSTKA_2);
        break;
    case 3:
        sprintf(txt, "%d %s", obetnij(wejscie), TXT_JEDNOSTKA_3);
        break;
    default:
        break;
    }
    using korvel::strnstr;
    char *kropka = strnstr(txt, ".", strlen(txt));
    if (kropka != nullptr) {
        *kropka = ',';
    }
}
