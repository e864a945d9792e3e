// SPI1, the panel link (RM0313: SPI registers). The HAL's part is the
// configuration; the display driver enables the peripheral and moves the
// bytes itself through CR1, SR and DR.
#include "chip_internal.h"

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    using namespace kchip;
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    SPI_TypeDef *spi = hspi->Instance;
    // Clock polarity, phase and rate may change only while SPE is clear; the
    // peripheral stays disabled afterwards.
    spi->CR1 &= ~SPI_CR1_SPE;
    const SPI_InitTypeDef &in = hspi->Init;
    spi->CR1 = (in.Mode & (SPI_CR1_MSTR | SPI_CR1_SSI)) | (in.Direction & (SPI_CR1_RXONLY | SPI_CR1_BIDIMODE)) |
               (in.CLKPolarity & SPI_CR1_CPOL) | (in.CLKPhase & SPI_CR1_CPHA) | (in.NSS & SPI_CR1_SSM) |
               (in.BaudRatePrescaler & SPI_CR1_BR) | (in.FirstBit & SPI_CR1_LSBFIRST) |
               (in.CRCCalculation & SPI_CR1_CRCEN) | (in.CRCLength & SPI_CR1_CRCL);
    // Frames of up to 8 bits: RXNE at one byte in the receive FIFO (FRXTH).
    const uint32_t ds = in.DataSize & SPI_CR2_DS;
    const uint32_t frxth = ds <= SPI_DATASIZE_8BIT ? SPI_CR2_FRXTH : 0u;
    spi->CR2 = ds | frxth | (in.NSSPMode & SPI_CR2_NSSP) | (in.TIMode & SPI_CR2_FRF);
    if (in.CRCCalculation & SPI_CR1_CRCEN) {
        spi->CRCPR = in.CRCPolynomial & 0xFFFFu;
    }
    spi->I2SCFGR &= ~SPI_I2SCFGR_I2SMOD;
    hspi->ErrorCode = 0u;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

void HAL_SPI_IRQHandler(SPI_HandleTypeDef *hspi) {
    using namespace kchip;
    // No SPI interrupt source is ever enabled; should an error flag raise
    // the line, clear it by its documented sequence.
    SPI_TypeDef *spi = hspi->Instance;
    const uint32_t sr = spi->SR;
    if (sr & SPI_SR_OVR) {
        (void)static_cast<uint32_t>(spi->DR);
        (void)static_cast<uint32_t>(spi->SR);
    }
    if (sr & SPI_SR_MODF) {
        spi->CR1 = static_cast<uint32_t>(spi->CR1);
    }
}
