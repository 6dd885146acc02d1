# One command for a fresh machine: install what is missing, install the
# package from this checkout, then run the package's main job.
#   Rscript tools/setup.R
source(file.path("tools", "deps.R"))
install_missing(".", extra = "testthat (>= 3.0.0)")

r_bin <- file.path(R.home("bin"), "R")
status <- system2(r_bin, c("CMD", "INSTALL", "--no-multiarch", "."))
if (status != 0) stop("installing vodnel failed", call. = FALSE)

status <- system2(file.path(R.home("bin"), "Rscript"), file.path("inst", "examples", "study.R"))
if (status != 0) stop("the main job failed", call. = FALSE)
