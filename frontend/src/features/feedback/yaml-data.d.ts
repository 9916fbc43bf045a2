// A YAML file imported with "?data": its value, parsed when the bundle is built.
declare module "*.yaml?data" {
  const value: unknown;
  export default value;
}
