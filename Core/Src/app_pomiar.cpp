// Measurement scaling, the input divider's ranges and the autoranging.
#include "korvel_app.h"
#include "main.h"

volatile uint16_t PomiarAdc1 = 0;
float NapiecieAdc1 = 0.0f;
float wartDlaAuto = 0.0f;

uint8_t Zakres = 2;
uint16_t dzielWej = 0;
uint8_t AutoOff = 0;

namespace {

// Switch levels and ratio per range; the switches are active low, at most
// one engaged.
struct WierszZakresu {
    GPIO_PinState d10, d100, d1000;
    uint16_t dzielnik;
};
constexpr WierszZakresu TABELA_ZAKRESOW[4] = {
    {GPIO_PIN_SET, GPIO_PIN_SET, GPIO_PIN_SET, D_WE_0},
    {GPIO_PIN_RESET, GPIO_PIN_SET, GPIO_PIN_SET, D_WE_1},
    {GPIO_PIN_SET, GPIO_PIN_RESET, GPIO_PIN_SET, D_WE_2},
    {GPIO_PIN_SET, GPIO_PIN_SET, GPIO_PIN_RESET, D_WE_3},
};

// Calibration factor of a range; other range numbers get none.
constexpr double KALIBRACJA[4] = {KALIBRACJA_DZIELNIKA_0, KALIBRACJA_DZIELNIKA_1,
                                  KALIBRACJA_DZIELNIKA_2, KALIBRACJA_DZIELNIKA_3};

} // namespace

float NapiecieZPomiaru(uint16_t pomiar) {
    // 4095 is the top code, standing for exactly VREF_VCC.
    return static_cast<float>(pomiar * VREF_VCC / 4095);
}

float WartoscRamki(void) {
    float wartosc = NapiecieAdc1;
    // A float times 1.0 in double rounds back to itself: ranges 2 and 3 keep
    // the voltage as it is.
    if (Zakres < 4) {
        wartosc = static_cast<float>(static_cast<double>(wartosc) * KALIBRACJA[Zakres]);
    }
    wartDlaAuto = wartosc;
    return wartosc;
}

void irqSDadc(void) {
    // The read acknowledges the conversion; the value itself is not used.
    (void)HAL_SDADC_GetValue(&hsdadc1);
    (void)HAL_ADC_Start(&hadc1);
}

void dzielnikWejsciowy(uint8_t z) {
    Zakres = z;
    const WierszZakresu &w = TABELA_ZAKRESOW[z < 3 ? z : 3];
    HAL_GPIO_WritePin(D10_GPIO_Port, D10_Pin, w.d10);
    HAL_GPIO_WritePin(D100_GPIO_Port, D100_Pin, w.d100);
    HAL_GPIO_WritePin(D1000_GPIO_Port, D1000_Pin, w.d1000);
    dzielWej = w.dzielnik;
}

void ZakresUp(void) {
    if (Zakres < MAX_ZKRES) {
        Zakres = static_cast<uint8_t>(Zakres + 1);
    }
    dzielnikWejsciowy(Zakres);
}

void ZakresDown(void) {
    if (Zakres > 0) {
        Zakres = static_cast<uint8_t>(Zakres - 1);
    }
    dzielnikWejsciowy(Zakres);
}

void AutoZakres(void) {
    if (timAutoZakres != 0) {
        return;
    }
    if (AutoOff != 0) {
        return;
    }
    timAutoZakres = 1000;
    // Full scale reached (NaN compares false and keeps the range).
    if (wartDlaAuto >= 1.0f) {
        ZakresUp();
    }
    if (static_cast<double>(wartDlaAuto) < 0.03) {
        ZakresDown();
    }
}
