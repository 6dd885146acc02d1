library(testthat)
library(vodnel)

test_check("vodnel")
