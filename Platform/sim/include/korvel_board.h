// Simulated board: register blocks and register-level operations.
//
// The firmware touches a handful of registers itself (SPI1 CR1/SR/DR, TIM12
// CCR2, DBGMCU, RCC_CSR). Here those registers are small proxy objects whose
// reads and writes reach the board model, so the model sees every access the
// firmware makes on the chip. Registers without side effects are plain words.
#pragma once

#include <stdint.h>

#include "korvel_regbits.h"

namespace ksim {
using ps_t = uint64_t; // picoseconds of virtual time

// One byte on the SPI1 wire: the instants its first bit starts and its last
// bit ends (start is ~0 once chip select has cut it), and its value.
struct SpiByte {
    ps_t start, end;
    uint32_t b; // a word: a store of char type could alias any of the board's state
};

// SPI1's transmit path: the bytes written and not yet fully shifted out,
// oldest first, in a ring. The oldest is the one shifting; the others wait
// in the transmit FIFO, each starting when the one before it ends. One
// shifting and four waiting at most (a fifth write is lost), so the ring
// never wraps onto itself. Part of the chip (Chip in board_internal.h).
struct SpiTx {
    static constexpr unsigned CAP = 8;
    SpiByte q[CAP] = {};
    uint32_t head = 0, n = 0;
    ps_t free = 0; // when the shifter finishes its last queued byte
    // The last status read, for spotting a poll loop.
    bool sr_last_valid = false;
    uint32_t sr_last = 0;
    // SCK period (ps) for the CR1 and PCLK2 it was computed from.
    uint32_t period_cr1 = 0, period_pclk2 = 0;
    ps_t period_ps = 0;
    // Where the link stands in the cycle every byte of a burst goes through
    // (wait for room, write, check for room), while bytes go to the panel in
    // runs (PanelFeed):
    //   CYCLE_SENT    one byte queued and shifting, written since the last
    //                 status read;
    //   CYCLE_POLLED  the same byte, and the last status read said so;
    //   CYCLE_EMPTY   nothing queued, and the last status read said so.
    // Any other access, any edge of the link and any other move of time
    // sets CYCLE_NONE, and the board model works from the queue itself. So
    // does anything that could bring an event forward (clock, tick, SDADC and
    // watchdog set-up, the firmware resumed) or change the link's speed: the
    // cycle is only entered with the transmitter enabled, period_ps valid for
    // CR1 and PCLK2 as they stand and not 0, and horizon set. While it runs,
    // chip select has been low with the command/data line high since before
    // now (every byte written joins the panel's run), and in CYCLE_POLLED and
    // CYCLE_EMPTY the last status read is valid.
    uint32_t cycle = 0;
    // The board's earliest event (of any source, or the run limit) when the
    // cycle was entered: in the cycle, time moves in line only to instants
    // before it.
    ps_t horizon = 0;
};
enum : uint32_t { CYCLE_NONE, CYCLE_SENT, CYCLE_POLLED, CYCLE_EMPTY };

// Data bytes that have reached the panel and wait for the panel model to
// decode them. Unless an observer takes every byte the panel receives,
// finished data bytes are handed over in runs (at the link's next edge,
// before anyone looks at the panel or an observer is called, or when the run
// is full) rather than one at a time; the panel sees the same bytes with the
// same times and levels, in the same order.
struct PanelFeed {
    static constexpr unsigned CAP = 4096;
    // Bytes that started at or after this instant join the run: the time chip
    // select last fell, while it is low with the command/data line high; ~0
    // otherwise, and while an observer takes each byte.
    ps_t take_from = ~ps_t{0};
    uint32_t n = 0;
    ps_t t[CAP];       // when each byte's last bit arrived
    uint16_t b[CAP];
};

// What the SPI register proxies below need in line. Every byte of a frame
// passes through two status reads and a data write; in the cycle of a burst
// (SpiTx::cycle) they run here without a call, everything else in the board
// model. The pointers lead to the board's own state (board.cpp sets them);
// it also keeps stop_fw.
struct Hot {
    ps_t *now;                 // virtual time
    ps_t stop_fw;              // the run limit while the firmware runs, else ~0
    SpiTx *spi;
    PanelFeed *feed;
    const bool *spi_stuck;     // the injected fault
    uint64_t *spi_sent;        // bytes queued since power-on
};
extern Hot hot;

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
constexpr uint32_t SR_FOR_QUEUED[SpiTx::CAP] = {
    sr_for_queued(0), sr_for_queued(1), sr_for_queued(2), sr_for_queued(3),
    sr_for_queued(4), sr_for_queued(5), sr_for_queued(6), sr_for_queued(7)};
static_assert(SR_FOR_QUEUED[0] == SPI_SR_TXE && SR_FOR_QUEUED[4] == (SPI_SR_BSY | SPI_SR_FTLVL),
              "status bits of the FIFO levels");

// SPI1 SR.
inline uint32_t spi1_sr_read() {
    SpiTx &s = *hot.spi;
    if (s.cycle == CYCLE_SENT && !*hot.spi_stuck) {
        s.sr_last = SR_FOR_QUEUED[1];
        s.sr_last_valid = true;
        s.cycle = CYCLE_POLLED;
        return SR_FOR_QUEUED[1];
    }
    if (s.cycle == CYCLE_POLLED && !*hot.spi_stuck) {
        // The same read again, a poll loop: time moves to the end of the
        // byte, which leaves for the panel, and the FIFO is empty.
        SpiByte &sb = s.q[s.head];
        PanelFeed &f = *hot.feed;
        if (sb.end < s.horizon && f.n != PanelFeed::CAP) {
            *hot.now = sb.end; // == s.free
            f.t[f.n] = sb.end;
            f.b[f.n] = static_cast<uint16_t>(sb.b);
            ++f.n;
            s.n = 0; // the ring is empty: the next byte may take the same slot
            s.sr_last = SR_FOR_QUEUED[0];
            s.cycle = CYCLE_EMPTY;
            return SR_FOR_QUEUED[0];
        }
    }
    return spi1_sr_read_model();
}

// SPI1 DR, byte-wide: one 8-bit frame into the transmit FIFO.
inline void spi1_dr_write8(uint8_t b) {
    SpiTx &s = *hot.spi;
    if (s.cycle == CYCLE_EMPTY && !*hot.spi_stuck) {
        // In CYCLE_EMPTY the shifter is free from now on (free == now): the
        // byte's times do not wait on a read of the clock.
        const ps_t start = s.free;
        const ps_t end = start + 8 * s.period_ps;
        s.sr_last_valid = false;
        s.free = end;
        s.q[s.head] = {start, end, b};
        s.n = 1;
        ++*hot.spi_sent;
        s.cycle = CYCLE_SENT;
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

struct GPIO_TypeDef {
    int port; // 0 = A, 1 = B, ... 5 = F
};
struct ADC_TypeDef {
    int id;
};
struct SDADC_TypeDef {
    int id;
};
struct USART_TypeDef {
    int id;
};
struct IWDG_TypeDef {
    int id;
};
struct DMA_Channel_TypeDef {
    int channel;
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

// Clock gates: set the enable bit and read the register back once.
#define KSIM_CLK_ENABLE(reg, bit)                                                                  \
    do {                                                                                           \
        RCC->reg |= (bit);                                                                         \
        volatile uint32_t tmpreg_ = RCC->reg;                                                      \
        (void)tmpreg_;                                                                             \
    } while (0)
#define __HAL_RCC_GPIOA_CLK_ENABLE() KSIM_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() KSIM_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_GPIOE_CLK_ENABLE() KSIM_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOEEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() KSIM_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOFEN)
#define __HAL_RCC_DMA1_CLK_ENABLE() KSIM_CLK_ENABLE(AHBENR, RCC_AHBENR_DMA1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() KSIM_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_PWR_CLK_ENABLE() KSIM_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_ADC1_CLK_ENABLE() KSIM_CLK_ENABLE(APB2ENR, RCC_APB2ENR_ADC1EN)
#define __HAL_RCC_SDADC1_CLK_ENABLE() KSIM_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SDADC1EN)
#define __HAL_RCC_SPI1_CLK_ENABLE() KSIM_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_TIM12_CLK_ENABLE() KSIM_CLK_ENABLE(APB1ENR, RCC_APB1ENR_TIM12EN)
#define __HAL_RCC_USART2_CLK_ENABLE() KSIM_CLK_ENABLE(APB1ENR, RCC_APB1ENR_USART2EN)

// System control block stand-in (SystemInit writes it).
struct SCB_Type {
    uint32_t CPACR;
    uint32_t VTOR;
};
extern SCB_Type ksim_scb;
#define SCB (&ksim_scb)
#define __DSB() ((void)0)
#define __ISB() ((void)0)
