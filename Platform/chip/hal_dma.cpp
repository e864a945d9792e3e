// DMA1 channels (RM0313: DMA registers). The channels are configured for
// transmission but never started.
#include "chip_internal.h"

namespace {
// Channel number 1..7 of a channel register block inside DMA1.
uint32_t channel_number(const DMA_Channel_TypeDef *ch) {
    const auto offset = reinterpret_cast<uintptr_t>(ch) - reinterpret_cast<uintptr_t>(DMA1);
    return static_cast<uint32_t>((offset - 0x08u) / 0x14u + 1u);
}

bool is_dma1_channel(const DMA_Channel_TypeDef *ch) {
    const auto base = reinterpret_cast<uintptr_t>(DMA1);
    const auto p = reinterpret_cast<uintptr_t>(ch);
    return p >= base + 0x08u && p < base + 0x08u + uintptr_t{7} * 0x14u && (p - base - 0x08u) % 0x14u == 0u;
}
} // namespace

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma) {
    using namespace kchip;
    if (hdma == nullptr || !is_dma1_channel(hdma->Instance)) {
        return HAL_ERROR;
    }
    hdma->State = HAL_DMA_STATE_BUSY;
    DMA_Channel_TypeDef *ch = hdma->Instance;
    // The configuration bits are writable only while the channel is off.
    ch->CCR &= ~DMA_CCR_EN;
    const DMA_InitTypeDef &in = hdma->Init;
    const uint32_t cfg = in.Direction | in.PeriphInc | in.MemInc | in.PeriphDataAlignment | in.MemDataAlignment |
                         in.Mode | in.Priority;
    ch->CCR = (ch->CCR & ~DMA_CCR_CONFIG) | (cfg & DMA_CCR_CONFIG);
    DMA1->IFCR = DMA_IFCR_CGIF << (4u * (channel_number(ch) - 1u));
    hdma->Lock = HAL_UNLOCKED;
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma) {
    // No transfer is ever started; acknowledge whatever the channel flags so
    // its line does not fire again.
    if (hdma == nullptr || !is_dma1_channel(hdma->Instance)) {
        return;
    }
    DMA1->IFCR = kchip::DMA_IFCR_CGIF << (4u * (channel_number(hdma->Instance) - 1u));
}
