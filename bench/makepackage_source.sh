# Sourced by the package builder's benchmarks: product_source DIR makes DIR
# an empty product source tree (ZUVO with its control file, CLIENT_DATA with
# the setup script) for the product "bench" 1.0-1.
product_source() {
  mkdir -p "$1/ZUVO" "$1/CLIENT_DATA"
  cat > "$1/ZUVO/control.toml" <<'TOML'
[Package]
version = "1"
depends = []

[Product]
type = "localboot"
id = "bench"
name = "Benchmark"
version = "1.0"
priority = 0
setupScript = "setup.ins"
TOML
  echo "echo setup" > "$1/CLIENT_DATA/setup.ins"
}
