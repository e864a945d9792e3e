// Simulated board: register blocks and register-level operations.
//
// The firmware touches a handful of registers itself (SPI1 CR1/SR/DR, TIM12
// CCR2, DBGMCU, RCC_CSR). Here those registers are small proxy objects whose
// reads and writes reach the board model, so the model sees every access the
// firmware makes on the chip. Registers without side effects are plain words.
#pragma once

#include <stdint.h>

#include "../../hosted/hosted_regs.h"
#include "korvel_regbits.h"

namespace ksim {
using ps_t = uint64_t; // picoseconds of virtual time

// The cycle every byte of a frame's burst goes through on the link: wait for
// room (a status read), write the byte, check for room (a status read). In
// the cycle the three accesses run here in line, on one phase word, while
// the board model (Platform/sim/board.cpp) keeps everything else:
//   CYCLE_SENT    a byte was written and is shifting;
//   CYCLE_POLLED  the same byte, and a status read has said so (TXE, BSY);
//   CYCLE_EMPTY   the byte has left for the panel and a status read has
//                 said so (TXE alone): the shifter is free.
// A status read in CYCLE_POLLED is the firmware's second identical read, a
// poll: time moves to the byte's end. Each byte written in CYCLE_EMPTY
// starts as the one before it ends and takes the next place `at` of the
// panel's run. The byte limit `limit` (computed on entry: the bytes that end
// before the board's next event and fit the panel's run, counted as places
// of the run) is checked as a byte is written: the byte whose successor's
// place would be `limit` is the last whose poll the cycle may take, and its
// phases are CYCLE_SENT_LAST and CYCLE_POLLED_LAST, whose poll the model
// takes. So every phase the accesses here act on is a constant the compiler
// follows from one access to the next through the firmware's loop, and a
// byte costs the limit's compare and the stores of the byte and of `at`.
//
// The model enters the cycle and leaves it at the first access to its own
// state (Platform/sim/board_internal.h: every access to the chip or the
// world goes through chip() or world(), which end the cycle and bring the
// model up to date with it). So nothing the firmware, the host or the
// model itself does can leave a cycle running on a state it no longer has.
//
// The same word carries the meter's wake-up from ADC1's poll to its restart
// (board_internal.h's end), a mark that ends the same way: CYCLE_ADC_POLLED,
// the poll has moved time to the conversion's end, and the read and the
// restart that may follow find every condition of their forms in line met
// (checked by the poll); CYCLE_ADC_READ, the read has been made so. The state
// is kept up to date all along: ending the mark only drops it.
//
// At the byte limit set by the end of one of SDADC1's conversions the cycle
// is held (CYCLE_HELD) while the model serves that wake-up: its handler's
// calls (the result read, ADC1's start) touch none of the cycle's state, so
// their in-line forms leave a held cycle standing (chip_held, board_internal.h);
// anything else ends it as any other phase. The cycle then goes on past the
// limit (board_link.cpp: wake_in_cycle).
struct Cycle {
    uint32_t phase;  // CYCLE_NONE outside the cycle
    uint16_t *at;    // place in the panel's run (PanelFeed::b) of the next byte written
    uint16_t *limit; // the place no byte's successor may reach with its poll in line
};
enum : uint32_t {
    CYCLE_NONE,
    CYCLE_HELD, // next to CYCLE_NONE: chip_held tests both in one compare
    CYCLE_SENT,
    CYCLE_POLLED,
    CYCLE_EMPTY,
    CYCLE_SENT_LAST,
    CYCLE_POLLED_LAST,
    CYCLE_ADC_POLLED,
    CYCLE_ADC_READ
};
extern Cycle cycle;

// Hooks into the board model (Platform/sim/board.cpp).
void spi1_cr1_write(uint32_t v);
uint32_t spi1_cr1_read();
uint32_t spi1_sr_read_model();
void spi1_dr_write8_model(uint8_t b);
void spi1_dr_write16(uint16_t v);
void tim12_ccr2_write(uint32_t v);
uint32_t tim12_ccr2_read();
void wfi();
void dbgmcu_write(int reg, uint32_t v);
uint32_t dbgmcu_read(int reg);
uint32_t rcc_csr_read();
void rcc_clear_reset_flags();

// SR as the FIFO stands with n bytes queued (one shifting, n - 1 waiting):
// TXE while at most two wait, BSY while any is queued, FTLVL the number
// waiting up to 3.
constexpr uint32_t sr_for_queued(unsigned n) {
    const unsigned level = n != 0 ? n - 1 : 0;
    return (level <= 2 ? SPI_SR_TXE : 0u) | (n != 0 ? SPI_SR_BSY : 0u) |
           static_cast<uint32_t>(level < 3 ? level : 3u) << 11;
}
constexpr unsigned SPI_RING = 8; // places of SPI1's transmit ring (board_internal.h)
constexpr uint32_t SR_FOR_QUEUED[SPI_RING] = {
    sr_for_queued(0), sr_for_queued(1), sr_for_queued(2), sr_for_queued(3),
    sr_for_queued(4), sr_for_queued(5), sr_for_queued(6), sr_for_queued(7)};
static_assert(SR_FOR_QUEUED[0] == SPI_SR_TXE && SR_FOR_QUEUED[4] == (SPI_SR_BSY | SPI_SR_FTLVL),
              "status bits of the FIFO levels");

// SPI1 SR.
// The poll is tested first: it is the read at the head of the firmware's
// wait loops, where the compiler cannot always carry the phase in, while a
// read in CYCLE_SENT follows the write in line.
inline uint32_t spi1_sr_read() {
    const uint32_t p = cycle.phase;
    if (p == CYCLE_POLLED) {
        cycle.phase = CYCLE_EMPTY;
        return SR_FOR_QUEUED[0];
    }
    if (p == CYCLE_SENT) {
        cycle.phase = CYCLE_POLLED;
        return SR_FOR_QUEUED[1];
    }
    if (p == CYCLE_SENT_LAST) {
        cycle.phase = CYCLE_POLLED_LAST; // its poll is the model's
        return SR_FOR_QUEUED[1];
    }
    return spi1_sr_read_model();
}

// SPI1 DR, byte-wide: one 8-bit frame into the transmit FIFO.
inline void spi1_dr_write8(uint8_t b) {
    if (cycle.phase == CYCLE_EMPTY) {
        uint16_t *const at = cycle.at;
        *at = b;
        cycle.at = at + 1;
        cycle.phase = CYCLE_SENT;
        if (at + 1 == cycle.limit) [[unlikely]] {
            cycle.phase = CYCLE_SENT_LAST;
        }
        return;
    }
    spi1_dr_write8_model(b);
}
} // namespace ksim

struct SimSpiCR1 {
    operator uint32_t() const { return ksim::spi1_cr1_read(); }
    SimSpiCR1 &operator=(uint32_t v) {
        ksim::spi1_cr1_write(v);
        return *this;
    }
    SimSpiCR1 &operator|=(uint32_t v) { return *this = ksim::spi1_cr1_read() | v; }
    SimSpiCR1 &operator&=(uint32_t v) { return *this = ksim::spi1_cr1_read() & v; }
};
struct SimSpiSR {
    operator uint32_t() const { return ksim::spi1_sr_read(); }
};
// The data register: an 8-bit store queues one frame, a 16-bit store two.
struct SimSpiDR {
    SimSpiDR &operator=(uint32_t v) {
        ksim::spi1_dr_write16(static_cast<uint16_t>(v));
        return *this;
    }
};
struct SimSpiDR8 {
    SimSpiDR8 &operator=(uint8_t v) {
        ksim::spi1_dr_write8(v);
        return *this;
    }
};

struct SPI_TypeDef {
    SimSpiCR1 CR1;
    uint32_t CR2;
    SimSpiSR SR;
    SimSpiDR DR;
    SimSpiDR8 DR8; // byte-wide view of DR
};
// Byte-wide store to the SPI data register (one 8-bit frame).
#define SPI_DR8(spi) ((spi)->DR8)

struct SimCCR2 {
    operator uint32_t() const { return ksim::tim12_ccr2_read(); }
    SimCCR2 &operator=(uint32_t v) {
        ksim::tim12_ccr2_write(v);
        return *this;
    }
};
struct TIM_TypeDef {
    uint32_t CR1, DIER, PSC, ARR, CCMR1, CCER;
    SimCCR2 CCR2;
};

template <int Reg> struct SimDbgReg {
    operator uint32_t() const { return ksim::dbgmcu_read(Reg); }
    SimDbgReg &operator=(uint32_t v) {
        ksim::dbgmcu_write(Reg, v);
        return *this;
    }
    SimDbgReg &operator|=(uint32_t v) { return *this = ksim::dbgmcu_read(Reg) | v; }
};
struct DBGMCU_TypeDef {
    SimDbgReg<0> CR;
    SimDbgReg<1> APB1FZ;
};

struct SimCSR {
    operator uint32_t() const { return ksim::rcc_csr_read(); }
};
struct RCC_TypeDef {
    uint32_t AHBENR, APB1ENR, APB2ENR;
    SimCSR CSR;
};

extern GPIO_TypeDef ksim_gpio[6];
extern SPI_TypeDef ksim_spi1;
extern TIM_TypeDef ksim_tim12;
extern DBGMCU_TypeDef ksim_dbgmcu;
extern RCC_TypeDef ksim_rcc;
extern ADC_TypeDef ksim_adc1;
extern SDADC_TypeDef ksim_sdadc1;
extern USART_TypeDef ksim_usart2;
extern IWDG_TypeDef ksim_iwdg;
extern DMA_Channel_TypeDef ksim_dma1_ch[8];

#define GPIOA (&ksim_gpio[0])
#define GPIOB (&ksim_gpio[1])
#define GPIOC (&ksim_gpio[2])
#define GPIOD (&ksim_gpio[3])
#define GPIOE (&ksim_gpio[4])
#define GPIOF (&ksim_gpio[5])
#define SPI1 (&ksim_spi1)
#define TIM12 (&ksim_tim12)
#define DBGMCU (&ksim_dbgmcu)
#define RCC (&ksim_rcc)
#define ADC1 (&ksim_adc1)
#define SDADC1 (&ksim_sdadc1)
#define USART2 (&ksim_usart2)
#define IWDG (&ksim_iwdg)
#define DMA1_Channel3 (&ksim_dma1_ch[3])
#define DMA1_Channel7 (&ksim_dma1_ch[7])

// Register-level operations the firmware performs itself.
#define __WFI() ksim::wfi()
#define __HAL_DBGMCU_FREEZE_IWDG() (DBGMCU->APB1FZ |= DBGMCU_APB1_FZ_DBG_IWDG_STOP)
#define __HAL_RCC_GET_FLAG(bit) (((ksim::rcc_csr_read() >> (bit)) & 1u) != 0u)
#define __HAL_RCC_CLEAR_RESET_FLAGS() ksim::rcc_clear_reset_flags()


extern SCB_Type ksim_scb;
#define SCB (&ksim_scb)
