# Installs from CRAN whatever this checkout needs and the machine lacks:
# every package named in DESCRIPTION's Imports and LinkingTo (and, with
# `suggests = TRUE`, Suggests), at least at the version DESCRIPTION asks for.
# Base and recommended packages that ship with R are never reinstalled.

install_missing <- function(pkg_dir = ".", suggests = FALSE, extra = character()) {
  desc <- read.dcf(file.path(pkg_dir, "DESCRIPTION"))
  fields <- c("Imports", "LinkingTo", if (suggests) "Suggests")
  fields <- intersect(fields, colnames(desc))
  entries <- unlist(strsplit(desc[1, fields], ","), use.names = FALSE)
  entries <- trimws(gsub("\\s+", " ", entries))
  entries <- c(entries[nzchar(entries)], extra)
  pkgs <- trimws(sub("\\(.*$", "", entries))
  mins <- ifelse(grepl(">=", entries), trimws(sub("^.*>=\\s*([^)]*)\\).*$", "\\1", entries)), "0.0")
  mins <- tapply(mins, pkgs, function(v) as.character(max(package_version(v))))
  base_pkgs <- rownames(installed.packages(priority = c("base", "recommended")))
  todo <- character()
  for (pkg in setdiff(names(mins), c("R", base_pkgs))) {
    have <- tryCatch(packageVersion(pkg), error = function(e) NULL)
    if (is.null(have) || have < package_version(mins[[pkg]])) todo <- c(todo, pkg)
  }
  if (length(todo)) {
    message("Installing from CRAN: ", paste(todo, collapse = ", "))
    repos <- getOption("repos")
    if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
      repos <- c(CRAN = "https://cloud.r-project.org")
    }
    install.packages(todo, repos = repos, Ncpus = max(1L, parallel::detectCores()))
    still <- todo[!vapply(todo, requireNamespace, logical(1), quietly = TRUE)]
    if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
  invisible(todo)
}
