// A view's markup is an HTML fragment beside its controller, imported as text.
declare module '*.html?raw' {
  const markup: string;
  export default markup;
}
