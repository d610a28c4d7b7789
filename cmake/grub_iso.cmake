# How every GRUB ISO of the project is made (the build's and the tool's own):
# GRUB's modules for a multiboot boot from the CD, built into its core image
# and the only ones on the ISO, and no locales, fonts or themes. A module
# GRUB loads at boot is read from the CD sector by sector, and each sector
# read is a round trip through QEMU's I/O threads that a loaded host delays
# by its scheduling latency: under load, a boot with every module on the
# disc takes about twice as long as one with these (docs/qemu.md).
set(GRUB_ISO_MODULES "normal multiboot boot iso9660 biosdisk")
set(GRUB_MKRESCUE_OPTIONS "--modules=${GRUB_ISO_MODULES}" "--install-modules=${GRUB_ISO_MODULES}" --locales= --fonts= --themes=)
