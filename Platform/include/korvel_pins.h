// The meter's wiring: the pin of the STM32F373C8 behind each of the board's
// named lines, in the order of the boards' line lists (ksim::Line, and
// krec::Line for the first five), and how the line stands while its pin is
// not an output: the divider switches are pulled up on the board, the panel
// lines and the PWM output float. The simulated board, the recording board
// and the emulated chip take the map from here; the firmware names the same
// pins in Core/Inc/main.h.
#pragma once

#include <stdint.h>

namespace korvel_pins {

struct Wire {
    uint8_t port; // 0 = A, 1 = B, ... 5 = F
    uint8_t pin;  // 0..15
    bool pulled_up;
};

inline constexpr Wire LCD_CS{0, 4, false}; // PA4: panel chip select, active low
inline constexpr Wire LCD_A0{1, 3, false}; // PB3: panel command (low) / data (high)
inline constexpr Wire D10{4, 8, true};     // PE8: divider switch of range 1, open drain
inline constexpr Wire D100{1, 2, true};    // PB2: divider switch of range 2, open drain
inline constexpr Wire D1000{0, 6, true};   // PA6: divider switch of range 3, open drain
inline constexpr Wire PWM{1, 15, false};   // PB15: TIM12 channel 2, the heartbeat

inline constexpr Wire LINES[] = {LCD_CS, LCD_A0, D10, D100, D1000, PWM};
inline constexpr unsigned LINE_COUNT = sizeof LINES / sizeof LINES[0];

// The panel link's clock and data, driven by SPI1 through its alternate
// function (the boards above them model the link by bytes, not by pins).
inline constexpr Wire LCD_SCK{0, 5, false}; // PA5: SPI1 SCK to the panel's SCL
inline constexpr Wire LCD_SDA{5, 6, false}; // PF6: SPI1 MOSI to the panel's SDA

} // namespace korvel_pins
