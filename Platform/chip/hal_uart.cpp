// USART2 (RM0313: USART registers): configured at 38400 baud 8N1, then idle.
#include "chip_internal.h"

namespace {
// The transmitter and receiver acknowledge their enable within a few
// kernel clock cycles.
constexpr uint32_t UART_ACK_TIMEOUT_MS = 10u;
constexpr uint32_t LSE_HZ = 32768u;

uint32_t usart2_kernel_hz() {
    switch ((RCC->CFGR3 & kchip::RCC_CFGR3_USART2SW) >> 16) {
    case 1u:
        return kchip::sysclk_hz();
    case 2u:
        return LSE_HZ;
    case 3u:
        return HSI_VALUE;
    default:
        return kchip::pclk1_hz();
    }
}

// BRR for the baud rate, rounded to the nearest divider.
uint32_t brr(uint32_t fck, uint32_t baud, bool over8) {
    if (!over8) {
        return (fck + baud / 2u) / baud;
    }
    const uint32_t div = (2u * fck + baud / 2u) / baud;
    return (div & 0xFFF0u) | ((div & 0xFu) >> 1);
}
} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    using namespace kchip;
    if (huart == nullptr || huart->Init.BaudRate == 0u) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    USART_TypeDef *u = huart->Instance;
    const UART_InitTypeDef &in = huart->Init;
    // Frame format, rate and mode may change only while UE is clear.
    u->CR1 &= ~USART_CR1_UE;
    u->CR1 = (u->CR1 & ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8)) |
             (in.WordLength & USART_CR1_M) | (in.Parity & (USART_CR1_PCE | USART_CR1_PS)) |
             (in.Mode & (USART_CR1_TE | USART_CR1_RE)) | (in.OverSampling & USART_CR1_OVER8);
    // Asynchronous mode: no clock output, LIN, smartcard, half duplex or IrDA.
    u->CR2 = (u->CR2 & ~(USART_CR2_STOP | USART_CR2_CLKEN | USART_CR2_LINEN)) | (in.StopBits & USART_CR2_STOP);
    u->CR3 = (u->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT | USART_CR3_SCEN | USART_CR3_HDSEL |
                         USART_CR3_IREN)) |
             (in.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE)) | (in.OneBitSampling & USART_CR3_ONEBIT);
    u->BRR = brr(usart2_kernel_hz(), in.BaudRate, (in.OverSampling & USART_CR1_OVER8) != 0u);
    u->CR1 |= USART_CR1_UE;
    const uint32_t acks = ((in.Mode & USART_CR1_TE) ? USART_ISR_TEACK : 0u) | ((in.Mode & USART_CR1_RE) ? USART_ISR_REACK : 0u);
    if (!wait_for([u, acks] { return (u->ISR & acks) == acks; }, UART_ACK_TIMEOUT_MS)) {
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
    using namespace kchip;
    // No USART interrupt source is ever enabled; should the line fire, drop
    // a received byte and clear the error flags.
    USART_TypeDef *u = huart->Instance;
    if (u->ISR & USART_ISR_RXNE) {
        (void)static_cast<uint32_t>(u->RDR);
    }
    u->ICR = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;
}
